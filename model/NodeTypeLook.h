#pragma once

#include <QLatin1StringView>

#include "model/NodeType.h"

namespace mindloom {

// How every screen shows a node's kind, kept together so that a kind's look is changed in one
// place. The screens differ on purpose: the chat's hits use plain symbols, the browser's lists
// filled ones with entities tinted orange, and the graphs draw entities purple. Colour names are
// the theme's standard colours; the web chart's are the same colours as the page writes them.
struct NodeTypeLook {
  QLatin1StringView hitSymbol;   // a search hit in the chat and search screens
  QLatin1StringView listSymbol;  // the browser's node rows, detail page and relationship list
  QLatin1StringView listTint;    // the tint of that symbol
  QLatin1StringView label;       // the browser's tag and the search hit's "Node Type:"
  QLatin1StringView sceneColor;  // the 3D graph's nodes and the badge of its card
  QLatin1StringView cardBadge;   // the badge text of the 3D graph's card
  QLatin1StringView chartColor;  // the web chart's category
};

constexpr NodeTypeLook nodeTypeLook(NodeType type) {
  using namespace Qt::Literals::StringLiterals;
  switch (type) {
    case NodeType::Document:
      return {"doc"_L1,   "doc.text.fill"_L1,   "green"_L1,  "Document"_L1,
              "green"_L1, "Source Document"_L1, "#34C759"_L1};
    case NodeType::Entity:
      return {"person"_L1, "cube.fill"_L1, "orange"_L1, "Entity"_L1, "purple"_L1, "Entity"_L1, "#AF52DE"_L1};
    case NodeType::Chunk:
      break;
  }
  // The web chart leaves chunks out, so they have no colour of their own there.
  return {"text.quote"_L1, "text.quote"_L1, "gray"_L1, "Chunk"_L1, "gray"_L1, "Knowledge Chunk"_L1, {}};
}

}  // namespace mindloom
