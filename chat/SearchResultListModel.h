#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QVariantMap>
#include <vector>

#include "model/SearchResult.h"

namespace mindloom {

// Hits of the knowledge-base search tool as the chat and search screens list them, in the
// order given. An absent similarity, source file or full path reads as undefined; the roles
// after them give what the cards, badges and detail sheet show, as ResultPresentation words
// it. Main thread only.
class SearchResultListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the chat and search screens")
  Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
  // The list's heading: "<count> results found".
  Q_PROPERTY(QString countText READ countText NOTIFY countChanged)

 public:
  enum Role {
    ResultIdRole = Qt::UserRole + 1,
    ContentRole,
    KnowledgeBaseNameRole,
    SimilarityRole,  // the fraction, as a double
    NodeTypeRole,    // "document", "entity" or "chunk"
    // A list of {mediaId, url, mediaType, symbol, label}, mediaType "image", "video", "audio"
    // or "document".
    MediaUrlsRole,
    SourceFileRole,
    FullFilePathRole,
    HasSimilarityRole,
    SimilarityTextRole,        // "85%"; empty without a similarity
    SimilarityDetailTextRole,  // "85.3%"; empty without a similarity
    SimilarityColorRole,       // "green", "orange", "red"
    NodeSymbolRole,
    HasSourceFileRole,
    SourceFileTextRole,  // the file's name or "Unknown File"
    HasFullFilePathRole,
    AttachmentTextRole,  // "2 attachment(s)"
    MetadataRowsRole,    // a list of {label, value, help}, in the table's order
  };

  explicit SearchResultListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString countText() const;
  const std::vector<SearchResult>& results() const { return m_results; }
  // Replaces every row (a new search).
  void reset(std::vector<SearchResult> results);

  // One hit with the roles' names as keys, for a hit shown on its own (the detail sheet).
  static QVariantMap toVariantMap(const SearchResult& result);

 signals:
  void countChanged();

 private:
  std::vector<SearchResult> m_results;
};

}  // namespace mindloom
