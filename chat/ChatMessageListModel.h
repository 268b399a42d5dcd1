#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QString>
#include <QVariant>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/MessageSegmentListModel.h"
#include "runtime/languagemodel/LLMChatMessage.h"

namespace mindloom {

// The conversation the chat screen shows, oldest first: one row per question and answer, each
// found again by its id. Main thread only.
class ChatMessageListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the chat screen")

 public:
  // role: "user", "assistant" or "tool". segments: the content split as parseSegments does, a
  // MessageSegmentListModel that stays the row's own and follows its content. userText: the
  // content of a question, drawn whole; empty for the other roles, whose bubbles draw the
  // segments, so that a streamed answer's bubble is never handed its whole text again.
  enum Role { MessageIdRole = Qt::UserRole + 1, RoleRole, ContentRole, SegmentsRole, UserTextRole };

  explicit ChatMessageListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const std::vector<LLMChatMessage>& messages() const { return m_messages; }
  // Replaces every row (another conversation).
  void reset(std::vector<LLMChatMessage> messages);
  void append(LLMChatMessage message);
  // Gives the message with this id the content; false, changing nothing, when none has it.
  // Only that row changes, and of its segments only those that differ, so a streamed answer
  // redraws one bubble's last paragraph.
  bool replaceContent(const platform::Uuid& id, const QString& content);
  bool replaceContent(const platform::Uuid& id, std::string content);
  // Adds a streamed chunk to the content of the message with this id; false, changing nothing,
  // when none has it. Only that row changes, and of its segments only what the chunk changes.
  bool appendContent(const platform::Uuid& id, std::string_view chunk);
  // Whether the message with this id is being generated (its reasoning header says so). Kept
  // for the id, so a message shown again later shows it too.
  void setGenerating(const platform::Uuid& id, bool generating);

 private:
  std::vector<LLMChatMessage> m_messages;
  // Per row, its segments as the view reads them; children of this model. Handing the view
  // models in place of lists of maps keeps a streamed chunk from making script objects (and
  // copies of the whole answer) that the script engine must then collect.
  std::vector<MessageSegmentListModel*> m_segments;
  std::vector<platform::Uuid> m_generating;  // ids of the messages being generated
  MessageSegmentListModel* segmentsOf(const LLMChatMessage& message);
  // The row of the message with this id, or none.
  std::optional<std::size_t> rowOf(const platform::Uuid& id) const;
  // Tells the view the row's content changed.
  void contentChanged(std::size_t row);
};

}  // namespace mindloom
