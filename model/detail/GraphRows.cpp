#include "model/detail/GraphRows.h"

#include <unicode/ustring.h>

namespace mindloom::model::detail {

using platform::sqlite::ColumnType;
using platform::sqlite::Statement;

namespace {

bool isValidUtf8(std::span<const std::byte> bytes) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, reinterpret_cast<const char*>(bytes.data()),
                static_cast<int32_t>(bytes.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

int requireColumn(const Statement& statement, const char* name) {
  if (auto index = statement.columnIndex(name)) return *index;
  throw RowDecodingError(std::string("missing column ") + name);
}

[[noreturn]] void unreadable(const char* column) {
  throw RowDecodingError(std::string("unreadable column ") + column);
}

}  // namespace

std::string metadataColumnText(const GraphNode::Metadata& metadata) {
  return Json(metadata.value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Uuid> readUuid(const Statement& row, int column) {
  switch (row.columnType(column)) {
    case ColumnType::Blob:
      return Uuid::fromBytes(row.columnBlob(column));
    case ColumnType::Text:
      return Uuid::fromString(row.columnText(column));
    default:
      return std::nullopt;
  }
}

std::optional<std::string> readText(const Statement& row, int column) {
  switch (row.columnType(column)) {
    case ColumnType::Text:
      return row.columnText(column);
    case ColumnType::Blob: {
      const auto bytes = row.columnBlob(column);
      if (!isValidUtf8(bytes)) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    default:
      return std::nullopt;
  }
}

NodeRowReader::NodeRowReader(const Statement& statement)
    : m_id(requireColumn(statement, "id")),
      m_label(requireColumn(statement, "label")),
      m_type(requireColumn(statement, "type")),
      m_metadata(requireColumn(statement, "metadata")),
      m_summary(statement.columnIndex("summary")) {}

GraphNode NodeRowReader::read(const Statement& row) const {
  GraphNode node;
  auto id = readUuid(row, m_id);
  if (!id) unreadable("id");
  node.id = *id;
  auto label = readText(row, m_label);
  if (!label) unreadable("label");
  node.label = std::move(*label);
  const auto typeText = readText(row, m_type);
  const auto type = typeText ? fromRawValue(*typeText, static_cast<NodeType*>(nullptr)) : std::nullopt;
  if (!type) unreadable("type");
  node.type = *type;
  if (m_summary && row.columnType(*m_summary) != ColumnType::Null) {
    auto summary = readText(row, *m_summary);
    if (!summary) unreadable("summary");
    node.summary = std::move(*summary);
  }
  const auto metadataText = readText(row, m_metadata);
  if (!metadataText) unreadable("metadata");
  try {
    node.metadata = Json::parse(*metadataText).get<GraphNode::Metadata>();
  } catch (const Json::exception&) {
    unreadable("metadata");
  }
  return node;
}

EdgeRowReader::EdgeRowReader(const Statement& statement)
    : m_id(requireColumn(statement, "id")),
      m_sourceId(requireColumn(statement, "sourceId")),
      m_targetId(requireColumn(statement, "targetId")),
      m_relation(requireColumn(statement, "relation")),
      m_weight(requireColumn(statement, "weight")) {}

GraphEdge EdgeRowReader::read(const Statement& row) const {
  GraphEdge edge;
  const auto id = readUuid(row, m_id);
  const auto sourceId = readUuid(row, m_sourceId);
  const auto targetId = readUuid(row, m_targetId);
  if (!id) unreadable("id");
  if (!sourceId) unreadable("sourceId");
  if (!targetId) unreadable("targetId");
  edge.id = *id;
  edge.sourceId = *sourceId;
  edge.targetId = *targetId;
  auto relation = readText(row, m_relation);
  if (!relation) unreadable("relation");
  edge.relation = std::move(*relation);
  const ColumnType weightType = row.columnType(m_weight);
  if (weightType != ColumnType::Real && weightType != ColumnType::Integer) unreadable("weight");
  edge.weight = row.columnDouble(m_weight);
  return edge;
}

}  // namespace mindloom::model::detail
