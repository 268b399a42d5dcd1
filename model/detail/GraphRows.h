#pragma once

// How graph records map to rows of "graphNode" and "graphEdge". Identifiers are stored as
// 16-byte blobs in the order of their text; columns are read by name from whole rows.

#include <stdexcept>
#include <string>

#include "model/GraphEdge.h"
#include "model/GraphNode.h"
#include "platform/sqlite/Statement.h"

namespace mindloom::model::detail {

// A row that cannot become a record: a required column is missing or holds something
// unreadable. The query that met it fails as a whole.
class RowDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The metadata column's text: a compact JSON object of strings. Bytes that are not UTF-8
// (a Linux file name can hold any bytes) become U+FFFD instead of making the row unstorable.
std::string metadataColumnText(const GraphNode::Metadata& metadata);

// A 16-byte blob, or the canonical text in either case; none for anything else.
std::optional<Uuid> readUuid(const platform::sqlite::Statement& row, int column);
// Text, or a blob of valid UTF-8; none for anything else (NULL, numbers, other blobs).
std::optional<std::string> readText(const platform::sqlite::Statement& row, int column);

// Reads nodes from the rows of one statement, finding its columns by name once.
class NodeRowReader {
 public:
  // Throws RowDecodingError when a column of graphNode is missing from the result.
  explicit NodeRowReader(const platform::sqlite::Statement& statement);
  // Throws RowDecodingError for an unreadable row.
  GraphNode read(const platform::sqlite::Statement& row) const;

 private:
  int m_id, m_label, m_type, m_metadata;
  std::optional<int> m_summary;  // a missing summary column reads as an absent summary
};

class EdgeRowReader {
 public:
  explicit EdgeRowReader(const platform::sqlite::Statement& statement);
  GraphEdge read(const platform::sqlite::Statement& row) const;

 private:
  int m_id, m_sourceId, m_targetId, m_relation, m_weight;
};

}  // namespace mindloom::model::detail
