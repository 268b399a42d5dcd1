#pragma once

// The 3D graph as data: which nodes and edges it shows, where each sits, how each kind looks,
// the relation rods, the camera's fit, the lines it writes to standard output, and what a ray
// cast by a click meets first. The QML scene draws exactly this; nothing here touches Qt Quick.
// Any thread.

#include <QString>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "browser/GraphGeometry.h"
#include "model/KnowledgeGraph.h"

namespace mindloom {

// The documents and entities of `graph`, in its order, and the edges whose both ends are among
// them, in its order. Chunks and every edge touching one (or naming an absent node) go.
KnowledgeGraph filteredGraph(const KnowledgeGraph& graph);

// How a node kind is drawn: documents as green boxes, entities as glowing purple spheres, chunks
// as small translucent grey spheres. Sizes in scene units.
enum class NodeShape { Box, Sphere };
struct NodeLook {
  NodeShape shape;
  double size;        // the box's side, or the sphere's radius
  QString colorName;  // "green", "purple", "gray"
  double opacity;
  bool glows;  // lit from within by its own colour at 0.3
  double labelHeight;
  double labelScale;  // the label's letters are this many units high
};
const NodeLook& nodeLook(NodeType type);

inline constexpr qsizetype kSceneLabelCharacterLimit = 10;
inline constexpr double kRodRadius = 0.05;

// A label as the scene shows it: whole up to 10 user-perceived characters, else its first 10
// and "...".
QString sceneLabel(const std::string& label);

// One drawn graph node. Its name is its identifier as upper-case hyphenated text; nothing else
// in the scene has a name.
struct SceneNode {
  QString name;
  NodeType type = NodeType::Document;
  Vector3 position;
  QString label;
  // The label's size in scene units, as clicks find it: centred straight above the node,
  // facing the camera. Estimated here from its characters; a view that knows its font measures
  // it instead.
  double labelHalfWidth = 0;
  double labelHalfHeight = 0;
};

// One relation: a thin rod from its source's centre to its target's.
struct SceneRod {
  Vector3 start;
  Vector3 end;
  Vector3 midpoint;
  double length = 0;
  Quaternion rotation;  // turns the rod's own +Y axis onto the direction from start to end
};

struct GraphScene {
  std::vector<GraphNode> nodes;  // the nodes a click looks its node up in
  std::vector<SceneNode> sceneNodes;
  std::vector<SceneRod> rods;
  std::optional<CameraFit> camera;       // none for no nodes: the camera stays where it is
  std::vector<std::string> diagnostics;  // the lines of this build for standard output
};

// The scene of `nodes` (chunks among them are not drawn) and `edges`. Each node's position is
// its place on the Fibonacci sphere by its index among the drawn nodes; a node whose id repeats
// an earlier one's is drawn too, but edges and the camera fit see only the later one. An edge
// is drawn once per listing, and not at all when an end has no position or when it joins a
// node to itself (a rod of no length has no direction).
GraphScene buildGraphScene(std::vector<GraphNode> nodes, const std::vector<GraphEdge>& edges);

// The lines the scene writes when it is made, before any graph content.
std::vector<std::string> sceneSetupDiagnostics();

// A double as the diagnostic lines write it: the shortest text that reads back as the same
// value, with at least one decimal digit ("10.0", "-2.5").
std::string diagnosticNumber(double value);

// What a ray meets first: a node's body, a node's label, or a rod; by index into sceneNodes or
// rods. Labels face the camera, whose rotation is given. Every label is drawn, and nearer things
// cover farther ones, labels too, so what a click meets first is what it shows.
struct SceneHit {
  enum class Kind { Node, Label, Rod };
  Kind kind = Kind::Node;
  std::size_t index = 0;
  double distance = 0;
};
std::optional<SceneHit> pickScene(const GraphScene& scene, const Ray& ray, const Quaternion& cameraRotation);

// What a click does to the selection: a node's body or label selects that node (the first of
// the scene's nodes with its id; none found leaves the selection as it is); a rod or nothing
// clears it.
struct ClickOutcome {
  enum class Kind { Select, Clear, Unchanged };
  Kind kind = Kind::Clear;
  std::optional<GraphNode> node;  // with Select
};
ClickOutcome clickOutcome(const GraphScene& scene, const std::optional<SceneHit>& hit);

}  // namespace mindloom
