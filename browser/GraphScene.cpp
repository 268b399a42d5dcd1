/*
 * Turns a knowledge graph into the data a 3D view draws and clicks are tested against.
 * filteredGraph drops chunks and any edge left without both ends. buildGraphScene places each
 * drawn node on a Fibonacci sphere, sizes its label, joins positioned ends with rods, fits the
 * camera and records diagnostic lines. pickScene casts a ray against node bodies, labels and rods
 * and keeps the nearest hit, and clickOutcome turns that hit back into a GraphNode by reading the
 * scene node's name as a Uuid. The static looks from nodeLook are shared by label sizing and
 * picking.
 */
#include "browser/GraphScene.h"

#include <charconv>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "browser/ChartPageConsole.h"
#include "model/NodeTypeLook.h"
#include "platform/desktop/Graphemes.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using namespace Qt::Literals::StringLiterals;

// The ids of the kept nodes are gathered first, so the edge pass needs only one set lookup per
// end; duplicate edges are kept as often as they are listed.
KnowledgeGraph filteredGraph(const KnowledgeGraph& graph) {
  KnowledgeGraph shown;
  std::unordered_set<Uuid> ids;
  for (const GraphNode& node : graph.nodes) {
    if (node.type == NodeType::Chunk) continue;
    shown.nodes.push_back(node);
    ids.insert(node.id);
  }
  // An edge from a document to a chunk fails here because the chunk's id was never inserted, and
  // so does an edge naming an id found in no node.
  for (const GraphEdge& edge : graph.edges)
    if (ids.contains(edge.sourceId) && ids.contains(edge.targetId)) shown.edges.push_back(edge);
  return shown;
}

// The three looks are function-local statics, built once on the first call, so the returned
// references stay valid for the program's life.
const NodeLook& nodeLook(NodeType type) {
  const auto color = [](NodeType type) { return QString(nodeTypeLook(type).sceneColor); };
  static const NodeLook document{NodeShape::Box, 2.5, color(NodeType::Document), 1.0, false, 2.3, 0.5};
  static const NodeLook entity{NodeShape::Sphere, 1.2, color(NodeType::Entity), 1.0, true, 2.0, 0.5};
  static const NodeLook chunk{NodeShape::Sphere, 0.7, color(NodeType::Chunk), 0.8, false, 1.5, 0.35};
  switch (type) {
    case NodeType::Document:
      return document;
    case NodeType::Entity:
      return entity;
    case NodeType::Chunk:
      // Chunk breaks out to the shared return, so any value the switch does not match also gets
      // the chunk look.
      break;
  }
  return chunk;
}

// wasCut is set only when the text runs past the limit. A 12-character label keeps its first 10
// characters plus "...", and a 10-character label comes back whole.
QString sceneLabel(const std::string& label) {
  bool wasCut = false;
  const QString prefix = platform::desktop::characterPrefix(platform::qtcore::toQString(label),
                                                            kSceneLabelCharacterLimit, &wasCut);
  return wasCut ? prefix + u"..."_s : prefix;
}

// to_chars with no format gives the shortest text that reads back exactly. 10.0 gives "10", which
// becomes "10.0"; 2.5 stays "2.5"; 1e21 gives "1e+21" and is left alone.
std::string diagnosticNumber(double value) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  std::string number(text, end);
  if (number.find_first_of(".eEn") == std::string::npos) number += ".0";  // not for "inf", "nan"
  return number;
}

namespace {

std::string point(Vector3 p) {
  return "(" + diagnosticNumber(p.x) + ", " + diagnosticNumber(p.y) + ", " + diagnosticNumber(p.z) + ")";
}

// The label's extent: letters of the look's height, each about 0.6 of that wide, over a line
// 1.2 of it high.
void sizeLabel(SceneNode& node) {
  // Worked example: the 5-character label "hello" on an entity (labelScale 0.5) gets a half width
  // of 5 × 0.6 × 0.5 / 2 = 0.75 and a half height of 1.2 × 0.5 / 2 = 0.3.
  const double scale = nodeLook(node.type).labelScale;
  const qsizetype characters = platform::desktop::characterCount(node.label);
  node.labelHalfWidth = static_cast<double>(characters) * 0.6 * scale / 2;
  node.labelHalfHeight = 1.2 * scale / 2;
}

}  // namespace

std::vector<std::string> sceneSetupDiagnostics() {
  return {"📷 Initial camera setup: position=(0, 0, 30), lookAt=(0, 0, 0), zNear=0.1, zFar=1000",
          "💡 Lights configured: ambient(1000) + omni(1000) + directional(800)"};
}

// The nodes are moved into the scene, so clicks later look nodes up in the same list. With no
// nodes the scene has no rods, no camera and no diagnostics.
GraphScene buildGraphScene(std::vector<GraphNode> nodes, const std::vector<GraphEdge>& edges) {
  GraphScene scene;
  scene.nodes = std::move(nodes);
  if (scene.nodes.empty()) return scene;

  // These pointers point into scene.nodes, so that vector must not grow or be reassigned while
  // they are in use.
  std::vector<const GraphNode*> drawn;
  for (const GraphNode& node : scene.nodes)
    if (node.type != NodeType::Chunk) drawn.push_back(&node);

  // The position map, kept in the order ids first appear so that the fit reads them in the
  // same order every time.
  std::unordered_map<Uuid, std::size_t> placeOfId;
  std::vector<Vector3> positions;
  scene.sceneNodes.reserve(drawn.size());
  for (std::size_t index = 0; index < drawn.size(); ++index) {
    const GraphNode& node = *drawn[index];
    // The position comes from the index among drawn nodes only, so chunks leave no gaps on the
    // sphere.
    SceneNode sceneNode{platform::qtcore::toQString(node.id), node.type,
                        fibonacciSpherePosition(index, drawn.size()), sceneLabel(node.label)};
    sizeLabel(sceneNode);
    // A repeated id reuses its first slot and overwrites it. positions therefore holds one entry
    // per distinct id, and the later node's position wins.
    const auto [slot, added] = placeOfId.try_emplace(node.id, positions.size());
    if (added)
      positions.push_back(sceneNode.position);
    else
      positions[slot->second] = sceneNode.position;
    // The label is a file's or a model's text, and these lines go to a terminal.
    const std::string label =
        ChartPageConsole::printableLine(platform::qtcore::toQString(node.label)).toStdString();
    scene.diagnostics.push_back("🔵 Node '" + label + "' position: " + point(sceneNode.position));
    scene.diagnostics.push_back("  ✨ Created node geometry: type=" + std::string(rawValue(node.type)) +
                                ", color set");
    scene.sceneNodes.push_back(std::move(sceneNode));
  }

  // Edges are matched by id through placeOfId, so an edge to a chunk or to an unknown id finds no
  // entry and is skipped.
  for (const GraphEdge& edge : edges) {
    const auto source = placeOfId.find(edge.sourceId);
    const auto target = placeOfId.find(edge.targetId);
    if (source == placeOfId.end() || target == placeOfId.end()) continue;
    const Vector3 start = positions[source->second];
    const Vector3 end = positions[target->second];
    const double rodLength = length(end - start);
    // A self-loop, or two ids that ended up at the same point, gives a zero vector that
    // rotationBetween could not aim.
    if (rodLength == 0) continue;
    scene.rods.push_back(
        {start, end, (start + end) * 0.5, rodLength, rotationBetween({0, 1, 0}, end - start)});
  }

  // The fit sees only the distinct-id positions, so nodeCount below can be smaller than the number
  // of drawn nodes.
  scene.camera = fitCamera(positions);
  if (scene.camera) {
    const CameraFit& fit = *scene.camera;
    auto& lines = scene.diagnostics;
    lines.push_back("📷 Camera adjustment: nodeCount=" + std::to_string(positions.size()));
    lines.push_back("   Scene bounds: X[" + diagnosticNumber(fit.minimum.x) + "..." +
                    diagnosticNumber(fit.maximum.x) + "], Y[" + diagnosticNumber(fit.minimum.y) + "..." +
                    diagnosticNumber(fit.maximum.y) + "], Z[" + diagnosticNumber(fit.minimum.z) + "..." +
                    diagnosticNumber(fit.maximum.z) + "]");
    lines.push_back("   Scene center: " + point(fit.centre));
    lines.push_back("   Scene size: " + diagnosticNumber(fit.size));
    lines.push_back("   Camera position: " + point(fit.position));
    lines.push_back("   Camera distance: " + diagnosticNumber(fit.distance));
    lines.push_back("   Look at point: " + point(fit.centre));
  }
  return scene;
}

// A hit replaces the current one only when it is strictly nearer. On a tie the earlier test wins:
// a node's body beats its label, nodes and labels beat rods, and a lower index beats a higher one.
std::optional<SceneHit> pickScene(const GraphScene& scene, const Ray& ray, const Quaternion& cameraRotation) {
  std::optional<SceneHit> nearest;
  const auto consider = [&](std::optional<double> distance, SceneHit::Kind kind, std::size_t index) {
    if (distance && (!nearest || *distance < nearest->distance)) nearest = SceneHit{kind, index, *distance};
  };
  // The camera's own right and up axes span each label's rectangle, so the rectangle faces the
  // camera the way the drawn label does.
  const Vector3 right = rotate(cameraRotation, {1, 0, 0});
  const Vector3 up = rotate(cameraRotation, {0, 1, 0});
  for (std::size_t index = 0; index < scene.sceneNodes.size(); ++index) {
    const SceneNode& node = scene.sceneNodes[index];
    const NodeLook& look = nodeLook(node.type);
    // A box's look.size is its side, so the cube test takes half of it; a sphere's look.size is
    // already its radius.
    consider(look.shape == NodeShape::Box ? intersectCube(ray, node.position, look.size / 2)
                                          : intersectSphere(ray, node.position, look.size),
             SceneHit::Kind::Node, index);
    consider(intersectRectangle(ray, node.position + Vector3{0, look.labelHeight, 0}, right, up,
                                node.labelHalfWidth, node.labelHalfHeight),
             SceneHit::Kind::Label, index);
  }
  for (std::size_t index = 0; index < scene.rods.size(); ++index)
    consider(intersectRod(ray, scene.rods[index].start, scene.rods[index].end, kRodRadius),
             SceneHit::Kind::Rod, index);
  return nearest;
}

// A rod or a miss clears the selection, and so does a name that does not read back as a Uuid. A
// valid id that matches no node leaves the selection unchanged. at() throws if hit->index is out
// of range.
ClickOutcome clickOutcome(const GraphScene& scene, const std::optional<SceneHit>& hit) {
  if (!hit || hit->kind == SceneHit::Kind::Rod) return {ClickOutcome::Kind::Clear, std::nullopt};
  const std::optional<Uuid> id = Uuid::fromString(scene.sceneNodes.at(hit->index).name.toStdString());
  if (!id) return {ClickOutcome::Kind::Clear, std::nullopt};
  for (const GraphNode& node : scene.nodes)
    if (node.id == *id) return {ClickOutcome::Kind::Select, node};
  return {ClickOutcome::Kind::Unchanged, std::nullopt};
}

}  // namespace mindloom
