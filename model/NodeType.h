#pragma once

#include <optional>
#include <string_view>

namespace mindloom {

// The kind of a graph node. Listing operations leave chunks out unless asked for them.
//
// Kept by the design, does nothing: `Chunk`. Nothing in the application writes chunk nodes;
// the screens, the search tool and the analysis still read and filter them, so that a graph
// that holds some shows and links them as designed.
enum class NodeType { Document, Entity, Chunk };

// "document", "entity", "chunk".
std::string_view rawValue(NodeType type);
// Exact, case-sensitive match of a raw value; none for any other text.
std::optional<NodeType> fromRawValue(std::string_view text, NodeType* /*tag*/);

}  // namespace mindloom
