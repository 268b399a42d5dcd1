#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QVariantMap>
#include <vector>

#include "model/SearchResult.h"

namespace mindloom {

// Hits of the knowledge-base search tool as the chat and search screens list them, in the
// order given. An absent similarity, source file or full path reads as undefined. Main thread
// only.
class SearchResultListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the chat and search screens")

 public:
  enum Role {
    ResultIdRole = Qt::UserRole + 1,
    ContentRole,
    KnowledgeBaseNameRole,
    SimilarityRole,  // the fraction, as a double
    NodeTypeRole,    // "document", "entity" or "chunk"
    MediaUrlsRole,   // a list of {mediaId, url, mediaType}, mediaType "image", "video", "audio" or "document"
    SourceFileRole,
    FullFilePathRole,
  };

  explicit SearchResultListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const std::vector<SearchResult>& results() const { return m_results; }
  // Replaces every row (a new search).
  void reset(std::vector<SearchResult> results);

  // One hit with the roles' names as keys, for a hit shown on its own (the detail sheet).
  static QVariantMap toVariantMap(const SearchResult& result);

 private:
  std::vector<SearchResult> m_results;
};

}  // namespace mindloom
