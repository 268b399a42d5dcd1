#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QPointer>
#include <optional>
#include <vector>

#include "model/ChatSession.h"

namespace mindloom {

// The sidebar's stored chats, most recently updated first, and which one is shown selected
// (the one the navigation mode names). Titles follow their sessions. Main thread only.
class ChatSessionListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the sidebar")

 public:
  enum Role { IdRole = Qt::UserRole + 1, TitleRole, IsSelectedRole };

  explicit ChatSessionListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Replaces every row (a session was stored, deleted or updated).
  void reset(const std::vector<ChatSession*>& sessions);
  void setSelection(std::optional<Uuid> sessionId);

 private:
  std::vector<QPointer<ChatSession>> m_sessions;
  std::optional<Uuid> m_selection;
};

}  // namespace mindloom
