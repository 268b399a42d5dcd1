/*
 * Exposes a list of search results to QML through one role function, roleValue, which data() and
 * toVariantMap share, so a row read from the model and a result handed over as a map carry the
 * same keys and values. Raw fields pass through as text or uuid values. Derived roles come from
 * the presentation functions, and missing optionals become invalid variants or empty strings.
 * reset replaces every row and announces countChanged.
 */
#include "chat/SearchResultListModel.h"

#include <QVariantList>

#include "chat/ResultPresentation.h"
#include "model/MediaURL.h"
#include "platform/desktop/QmlValues.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using platform::desktop::toQUuid;
using platform::qtcore::toQString;

namespace {

// An absent text becomes an invalid QVariant, which QML sees as undefined, unlike the empty string
// of an empty text.
QVariant optionalText(const std::optional<std::string>& text) { return text ? toQString(*text) : QVariant(); }

// Each link becomes a map with fixed keys, so QML reads a link's url or symbol without a model of
// its own; no links give an empty list.
QVariantList mediaList(const std::vector<MediaURL>& links) {
  QVariantList list;
  for (const MediaURL& link : links)
    list.push_back(QVariantMap{{"mediaId", toQUuid(link.id)},
                               {"url", toQString(link.url)},
                               {"mediaType", toQString(rawValue(link.mediaType))},
                               {"symbol", mediaTypeSymbol(link.mediaType)},
                               {"label", mediaTypeLabel(link.mediaType)}});
  return list;
}

QVariant roleValue(const SearchResult& result, int role) {
  switch (role) {
    case SearchResultListModel::ResultIdRole:
      return toQUuid(result.id);
    case Qt::DisplayRole:
    case SearchResultListModel::ContentRole:
      return toQString(result.content);
    case SearchResultListModel::KnowledgeBaseNameRole:
      return toQString(result.source.name);
    case SearchResultListModel::SimilarityRole:
      // No similarity gives an invalid variant here, while SimilarityColorRole below takes it as
      // 0.0 and so shows red.
      return result.similarity ? QVariant(*result.similarity) : QVariant();
    case SearchResultListModel::NodeTypeRole:
      return toQString(rawValue(result.nodeType));
    case SearchResultListModel::MediaUrlsRole:
      return mediaList(result.mediaUrls);
    case SearchResultListModel::SourceFileRole:
      return optionalText(result.sourceFile);
    case SearchResultListModel::FullFilePathRole:
      return optionalText(result.fullFilePath);
    case SearchResultListModel::HasSimilarityRole:
      return result.similarity.has_value();
    case SearchResultListModel::SimilarityTextRole:
      return result.similarity ? similarityPercentText(*result.similarity) : QString();
    case SearchResultListModel::SimilarityDetailTextRole:
      return result.similarity ? similarityPercentDetailText(*result.similarity) : QString();
    case SearchResultListModel::SimilarityColorRole:
      return similarityColorName(result.similarity.value_or(0.0));
    case SearchResultListModel::NodeSymbolRole:
      return nodeTypeSymbol(result.nodeType);
    case SearchResultListModel::HasSourceFileRole:
      return result.sourceFile.has_value();
    case SearchResultListModel::SourceFileTextRole:
      return sourceFileText(result);
    case SearchResultListModel::HasFullFilePathRole:
      return result.fullFilePath.has_value();
    case SearchResultListModel::AttachmentTextRole:
      return attachmentCountText(static_cast<qsizetype>(result.mediaUrls.size()));
    case SearchResultListModel::MetadataRowsRole: {
      // The metadata table is built again and flattened into maps with the keys label, value and
      // help on every read of this role.
      QVariantList rows;
      for (const MetadataRow& row : metadataRows(result))
        rows.push_back(QVariantMap{{"label", row.label}, {"value", row.value}, {"help", row.help}});
      return rows;
    }
    default:
      return {};
  }
}

const QHash<int, QByteArray>& names() {
  // Built once, on the first call, and shared. roleNames and toVariantMap both walk this table, so
  // a role that roleValue handles but that is missing here stays invisible to QML and absent from
  // the maps.
  static const QHash<int, QByteArray> roles = {
      {SearchResultListModel::ResultIdRole, "resultId"},
      {SearchResultListModel::ContentRole, "content"},
      {SearchResultListModel::KnowledgeBaseNameRole, "knowledgeBaseName"},
      {SearchResultListModel::SimilarityRole, "similarity"},
      {SearchResultListModel::NodeTypeRole, "nodeType"},
      {SearchResultListModel::MediaUrlsRole, "mediaUrls"},
      {SearchResultListModel::SourceFileRole, "sourceFile"},
      {SearchResultListModel::FullFilePathRole, "fullFilePath"},
      {SearchResultListModel::HasSimilarityRole, "hasSimilarity"},
      {SearchResultListModel::SimilarityTextRole, "similarityText"},
      {SearchResultListModel::SimilarityDetailTextRole, "similarityDetailText"},
      {SearchResultListModel::SimilarityColorRole, "similarityColor"},
      {SearchResultListModel::NodeSymbolRole, "nodeSymbol"},
      {SearchResultListModel::HasSourceFileRole, "hasSourceFile"},
      {SearchResultListModel::SourceFileTextRole, "sourceFileText"},
      {SearchResultListModel::HasFullFilePathRole, "hasFullFilePath"},
      {SearchResultListModel::AttachmentTextRole, "attachmentText"},
      {SearchResultListModel::MetadataRowsRole, "metadataRows"},
  };
  return roles;
}

}  // namespace

int SearchResultListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_results.size());
}

QVariant SearchResultListModel::data(const QModelIndex& index, int role) const {
  // An invalid or out-of-range index, or one with a parent, yields an invalid variant.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  return roleValue(m_results[static_cast<std::size_t>(index.row())], role);
}

QHash<int, QByteArray> SearchResultListModel::roleNames() const { return names(); }

void SearchResultListModel::reset(std::vector<SearchResult> results) {
  beginResetModel();
  m_results = std::move(results);
  endResetModel();
  // Emitted even when the count is unchanged.
  emit countChanged();
}

QString SearchResultListModel::countText() const {
  return resultCountText(static_cast<qsizetype>(m_results.size()));
}

QVariantMap SearchResultListModel::toVariantMap(const SearchResult& result) {
  QVariantMap map;
  // The keys are the role names QML sees. Qt::DisplayRole has no entry in the table, so the
  // content appears only under "content".
  for (auto role = names().begin(); role != names().end(); ++role)
    map.insert(QString::fromLatin1(role.value()), roleValue(result, role.key()));
  return map;
}

}  // namespace mindloom
