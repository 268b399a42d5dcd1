/*
 * Tests the 3D graph view's scene logic: placing nodes on a sphere, fitting and moving an orbit
 * camera, filtering a graph to documents and entities, building the drawn scene with its rods and
 * diagnostic lines, and picking what a ray or click meets. buildGraphScene takes a node list and
 * an edge list and returns scene nodes, rods, an optional camera fit and diagnostics. pickScene
 * casts a ray into that scene, and clickOutcome turns the hit into a selection, a clear or no
 * change. Picking is checked against a slow walk along the ray, so both must agree on what is
 * nearest.
 */
#include "browser/GraphScene.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tests/browser/BrowserTestSupport.h"
#include "tests/browser/GraphFixtures.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using testing::edge;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::node;

// Compares component by component, so each axis may be off by up to the tolerance.
void expectNear(Vector3 actual, Vector3 expected, double tolerance = 1e-5) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Builds label texts from a chosen number of repeated units for the label-cut cases.
std::string repeated(const std::string& text, int times) {
  std::string result;
  for (int time = 0; time < times; ++time) result += text;
  return result;
}

// ---- Layout and camera fit

TEST(GraphSceneTest, LaysOneTwoAndThreeNodesOnTheSphere) {
  struct Case {
    const char* name;
    std::size_t index;
    std::size_t count;
    Vector3 expected;  // cos and sin of the golden angle (and its double) worked out in single precision
  };
  // Positions lie on a sphere of radius 10, with y running from 10 down to -10. The middle of
  // three gets y 0 and turns one golden angle, about 2.4 radians, so x = 10·cos and z = 10·sin of
  // it, giving roughly -7.37 and 6.75. A single node has no span and sits at the origin.
  const Case cases[] = {
      {"the only node at the origin", 0, 1, {0, 0, 0}},
      {"first of two at the north pole", 0, 2, {0, 10, 0}},
      {"last of two at the south pole", 1, 2, {0, -10, 0}},
      {"first of three at the north pole", 0, 3, {0, 10, 0}},
      {"middle of three on the equator", 1, 3, {-7.3736863, 0, 6.7549057}},
      {"last of three at the south pole", 2, 3, {0, -10, 0}},
      {"middle of five, two golden angles round", 2, 5, {0.8742508, 0, -9.9617109}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectNear(fibonacciSpherePosition(c.index, c.count), c.expected);
  }
}

TEST(GraphSceneTest, SpreadsManyNodesOverTheWholeSphereFromPoleToPole) {
  constexpr std::size_t count = 500;
  double previousY = 11;
  for (std::size_t index = 0; index < count; ++index) {
    SCOPED_TRACE(index);
    const Vector3 p = fibonacciSpherePosition(index, count);
    EXPECT_NEAR(length(p), 10, 1e-4);
    // Heights step evenly: for 500 nodes each index lowers y by 20/499, about 0.04, from 10 at
    // index 0 to -10 at index 499.
    EXPECT_NEAR(p.y, 10 - 20 * static_cast<double>(index) / (count - 1), 1e-4);
    EXPECT_LT(p.y, previousY);
    previousY = p.y;
    // The poles are skipped because there x = z = 0, and atan2 gives no meaningful turn.
    if (index > 0 && index < count - 1) {
      // Each node turns by the golden angle from the one before it.
      const double angle = std::atan2(p.z, p.x);
      // Both angles are wrapped by remainder into one turn, so indices that went round many times
      // still compare.
      const double expected = std::remainder(static_cast<double>(index) * 2.399963, 2 * std::numbers::pi);
      EXPECT_NEAR(std::remainder(angle - expected, 2 * std::numbers::pi), 0, 1e-3);
    }
  }
  // The same list always gives the same picture.
  EXPECT_EQ(fibonacciSpherePosition(137, count), fibonacciSpherePosition(137, count));
}

TEST(GraphSceneTest, FitsTheCameraInFrontOfTheGraphAndAboveIt) {
  struct Case {
    const char* name;
    std::vector<Vector3> positions;
    Vector3 centre;
    double size;
    double distance;
    Vector3 camera;
  };
  // The cases show the rule: distance is 1.5 times the largest side of the bounding box, but at
  // least 15, and a single point gives 20. The camera sits at centre + (0, 0.3·distance,
  // distance). For the small box, size 4 gives 6, which is raised to 15, putting the camera at
  // (2.5, 4 + 4.5, 3 + 15).
  const Case cases[] = {
      {"one node: size 0 gives 20", {{0, 0, 0}}, {0, 0, 0}, 0, 20, {0, 6, 20}},
      {"two poles: 1.5 times 20", {{0, 10, 0}, {0, -10, 0}}, {0, 0, 0}, 20, 30, {0, 9, 30}},
      {"a small box: never nearer than 15", {{1, 2, 3}, {4, 6, 3}}, {2.5, 4, 3}, 4, 15, {2.5, 8.5, 18}},
      {"the largest side counts", {{0, 0, 0}, {30, 1, -2}}, {15, 0.5, -1}, 30, 45, {15, 14, 44}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<CameraFit> fit = fitCamera(c.positions);
    ASSERT_TRUE(fit.has_value());
    expectNear(fit->centre, c.centre, 1e-12);
    EXPECT_DOUBLE_EQ(fit->size, c.size);
    EXPECT_DOUBLE_EQ(fit->distance, c.distance);
    expectNear(fit->position, c.camera, 1e-12);
    // The camera looks at the centre.
    const Vector3 view = rotate(cameraRotation({fit->position, fit->centre}), {0, 0, -1});
    expectNear(view, normalized(fit->centre - fit->position), 1e-9);
  }
  // With no positions there is no fit.
  EXPECT_FALSE(fitCamera({}).has_value());
}

TEST(GraphSceneTest, OrbitingKeepsTheCameraOnItsCircleAndZoomStaysInRange) {
  OrbitCamera camera({{0, 9, 30}, {0, 0, 0}});
  const double distance = camera.distance();
  // Orbit turns the camera round the target by yaw and pitch at a fixed distance. A pitch of 10
  // radians is clamped to kMaxPitchRadians rather than carrying the camera over the pole.
  camera.orbit(1.0, 0.2);
  EXPECT_NEAR(length(camera.pose().position), distance, 1e-9);
  EXPECT_GT(camera.pose().position.y, 9);
  EXPECT_GT(camera.pose().position.x, 0);  // turned round +Y, from +Z towards +X
  camera.orbit(0, 10);                     // past the pole: stops short of it
  EXPECT_NEAR(std::asin(camera.pose().position.y / distance), OrbitCamera::kMaxPitchRadians, 1e-9);
  const Vector3 view = rotate(cameraRotation(camera.pose()), {0, 0, -1});
  expectNear(view, normalized(camera.pose().target - camera.pose().position), 1e-9);

  // zoom multiplies the distance by its factor and clamps the result between kMinDistance and
  // kMaxDistance. Here 0.5 halves it, and extreme factors stop at the limits.
  camera.zoom(0.5);
  EXPECT_NEAR(camera.distance(), distance / 2, 1e-9);
  camera.zoom(1e-6);
  EXPECT_EQ(camera.distance(), OrbitCamera::kMinDistance);
  camera.zoom(1e9);
  EXPECT_EQ(camera.distance(), OrbitCamera::kMaxDistance);
  camera.zoom(0);  // no factor at all is ignored, not a camera at the target
  EXPECT_EQ(camera.distance(), OrbitCamera::kMaxDistance);
}

TEST(GraphSceneTest, PanningMovesTheTargetAcrossTheViewWithThePointer) {
  constexpr double kFieldOfView = 60, kWidth = 800, kHeight = 600;
  struct Case {
    const char* name;
    CameraPose pose;
    double dx, dy;
  };
  const Case cases[] = {
      {"from the front", {{0, 0, 30}, {0, 0, 0}}, 100, 0},
      {"from above and aside", {{12, 9, 20}, {1, 2, 3}}, -40, 75},
      {"a long way off", {{0, 0, 400}, {0, 0, 0}}, 5, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrbitCamera camera(c.pose);
    const double distance = camera.distance();
    const Vector3 before = camera.pose().target;
    // Pan takes the drag in pixels with the field of view and viewport height. The old target must
    // land exactly dx, dy pixels from the centre whatever the distance, which the case 400 units
    // away checks.
    camera.pan(c.dx, c.dy, kFieldOfView, kHeight);
    // The old target now shows where the pointer went: the view's centre moved by the drag.
    const auto shown = projectToViewport(camera.pose(), kFieldOfView, kWidth, kHeight, before);
    ASSERT_TRUE(shown.has_value());
    EXPECT_NEAR(shown->x, kWidth / 2 + c.dx, 1e-6);
    EXPECT_NEAR(shown->y, kHeight / 2 + c.dy, 1e-6);
    // Camera and target moved together: same distance, same direction of view.
    EXPECT_NEAR(camera.distance(), distance, 1e-9);
    expectNear(camera.pose().position - camera.pose().target, c.pose.position - c.pose.target, 1e-9);
    // And an orbit afterwards turns round the new target.
    camera.orbit(0.5, 0.1);
    EXPECT_NEAR(length(camera.pose().position - camera.pose().target), distance, 1e-9);
  }
}

// ---- The scene

TEST(GraphSceneTest, ShowsDocumentsAndEntitiesAndOnlyTheEdgesBetweenThem) {
  const GraphNode report = node("report.pdf");
  const GraphNode ada = node("Ada", NodeType::Entity);
  const GraphNode part = node("part", NodeType::Chunk);
  const GraphEdge mentions = edge(report, ada, "mentions");
  const GraphEdge contains = edge(report, part, "contains");
  const GraphEdge cites = edge(part, ada, "cites");
  GraphEdge dangling = edge(ada, report, "knows");
  dangling.targetId = Uuid::random();

  // The chunk, the two edges touching it and the edge whose target is no node are dropped; kept
  // nodes keep their order.
  const KnowledgeGraph shown = filteredGraph({{report, part, ada}, {mentions, contains, cites, dangling}});
  EXPECT_THAT(shown.nodes, ElementsAre(report, ada));
  ASSERT_EQ(shown.edges.size(), 1u);
  EXPECT_EQ(shown.edges[0].id, mentions.id);

  // A graph of chunks alone leaves nothing at all.
  EXPECT_TRUE(filteredGraph({{part, node("p2", NodeType::Chunk)}, {}}).isEmpty());
}

TEST(GraphSceneTest, NamesEachNodeByItsIdAndCutsLongLabels) {
  struct Case {
    const char* name;
    std::string label;
    QString shown;
  };
  // Labels are cut after ten characters as the case names count them, and an ellipsis follows.
  // 'markup is text' has eleven characters, so its last one goes. An empty label gives a null
  // QString.
  const Case cases[] = {
      {"ten characters whole", "abcdefghij", u"abcdefghij"_s},
      {"eleven cut after ten", "abcdefghijk", u"abcdefghij..."_s},
      {"accents count as one", repeated("e\xcc\x81", 11), QString(u"e\u0301"_s).repeated(10) + u"..."_s},
      {"ten emoji whole", "😀😀😀😀😀😀😀😀😀😀", u"😀😀😀😀😀😀😀😀😀😀"_s},
      {"markup is text", "<b>bold</b>", u"<b>bold</b..."_s},
      {"empty", "", QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GraphNode labelled = node(c.label, NodeType::Entity);
    const GraphScene scene = buildGraphScene({labelled}, {});
    ASSERT_EQ(scene.sceneNodes.size(), 1u);
    EXPECT_EQ(scene.sceneNodes[0].label, c.shown);
    // The scene node's name is the id's text, and that text is already upper case.
    EXPECT_EQ(scene.sceneNodes[0].name.toStdString(), labelled.id.toString());
    EXPECT_EQ(scene.sceneNodes[0].name, scene.sceneNodes[0].name.toUpper());
  }
}

TEST(GraphSceneTest, DrawsARodPerListedEdgeBetweenDrawnNodes) {
  const GraphNode a = node("a"), b = node("b", NodeType::Entity), c = node("c");
  const GraphNode chunk = node("chunk", NodeType::Chunk);
  const GraphEdge ab = edge(a, b, "x");
  // Three drawn nodes put a at the north pole, b on the equator and c at the south pole. The chunk
  // is skipped before positions are assigned.
  const GraphScene scene = buildGraphScene(
      {a, chunk, b, c},
      {ab, ab, edge(b, c, "y"), edge(a, chunk, "z"), edge(c, c, "self"), edge(a, node("gone"), "w")});

  // The chunk is not drawn and takes no place on the sphere.
  ASSERT_EQ(scene.sceneNodes.size(), 3u);
  expectNear(scene.sceneNodes[0].position, {0, 10, 0});
  expectNear(scene.sceneNodes[2].position, {0, -10, 0});
  EXPECT_EQ(scene.sceneNodes[1].type, NodeType::Entity);

  // ab twice (coincident rods) and bc; no rod to the chunk, to itself or to a missing node.
  ASSERT_EQ(scene.rods.size(), 3u);
  // Each rod stores its length, its midpoint and a rotation that turns +Y, the rod mesh's axis,
  // onto the line from start to end.
  for (const SceneRod& rod : scene.rods) {
    EXPECT_NEAR(rod.length, length(rod.end - rod.start), 1e-12);
    expectNear(rod.midpoint, (rod.start + rod.end) * 0.5, 1e-12);
    // The rod's own axis runs from its start to its end.
    expectNear(rotate(rod.rotation, {0, rod.length / 2, 0}), rod.end - rod.midpoint, 1e-9);
  }
  // Rods follow the edge list: the first ab rod runs from a to b, and the last, bc, ends at c.
  expectNear(scene.rods[0].start, scene.sceneNodes[0].position, 0);
  expectNear(scene.rods[0].end, scene.sceneNodes[1].position, 0);
  expectNear(scene.rods[2].end, scene.sceneNodes[2].position, 0);
}

TEST(GraphSceneTest, AnEmptyListClearsTheSceneAndLeavesTheCamera) {
  const GraphScene empty = buildGraphScene({}, {});
  EXPECT_THAT(empty.sceneNodes, IsEmpty());
  EXPECT_FALSE(empty.camera.has_value());
  EXPECT_THAT(empty.diagnostics, IsEmpty());

  // Only chunks: nothing drawn and no fit, though the list was not empty.
  const GraphScene chunks = buildGraphScene({node("c", NodeType::Chunk)}, {});
  EXPECT_THAT(chunks.sceneNodes, IsEmpty());
  EXPECT_FALSE(chunks.camera.has_value());
}

// first and again share an id. Both are drawn, but the id maps to the later node's place, so the
// edge other→first ends at the south pole, where again stands as the last of three.
TEST(GraphSceneTest, ARepeatedIdIsDrawnTwiceButPlacedOnceForEdgesAndTheFit) {
  const GraphNode first = node("first"), other = node("other");
  GraphNode again = node("again", NodeType::Entity);
  again.id = first.id;
  const GraphScene scene = buildGraphScene({first, other, again}, {edge(other, first, "r")});
  ASSERT_EQ(scene.sceneNodes.size(), 3u);
  EXPECT_EQ(scene.sceneNodes[0].name, scene.sceneNodes[2].name);
  ASSERT_EQ(scene.rods.size(), 1u);
  expectNear(scene.rods[0].end, {0, -10, 0});  // the later node's place
  // Each node writes two lines, so three nodes fill indices 0 to 5 and the camera line is at 6.
  // Its count of 2 shows the fit uses one position per id.
  EXPECT_EQ(scene.diagnostics[6], "📷 Camera adjustment: nodeCount=2");
}

// A node named after a file went raw to standard output: an escape sequence in the name
// acted on the terminal, and a line break in it forged a line of its own.
TEST(GraphSceneTest, ALabelsControlCharactersDoNotReachTheLines) {
  // The escape, bell, line feed, carriage return and tab are removed. Accented characters and the
  // line separator pass through.
  const std::pair<const char*, const char*> cases[] = {
      {"report\x1b]0;owned\x07.pdf", "report]0;owned.pdf"},
      {"two\nlines\r\tand a tab", "twolinesand a tab"},
      {"caf\u00e9 \u2028 kept", "caf\u00e9 \u2028 kept"},  // not control characters
  };
  for (const auto& [label, printed] : cases) {
    SCOPED_TRACE(label);
    const GraphScene scene = buildGraphScene({node(label, NodeType::Entity)}, {});
    ASSERT_FALSE(scene.diagnostics.empty());
    EXPECT_EQ(scene.diagnostics[0], std::string("🔵 Node '") + printed + "' position: (0.0, 0.0, 0.0)");
  }
}

TEST(GraphSceneTest, WritesTheDesignedLinesForABuild) {
  // One node at the origin gives size 0, so the camera distance is 20 with the camera at (0, 6,
  // 20).
  const GraphScene scene = buildGraphScene({node("Solo <x>", NodeType::Entity)}, {});
  EXPECT_THAT(
      scene.diagnostics,
      ElementsAre(
          "🔵 Node 'Solo <x>' position: (0.0, 0.0, 0.0)", "  ✨ Created node geometry: type=entity, color set",
          "📷 Camera adjustment: nodeCount=1", "   Scene bounds: X[0.0...0.0], Y[0.0...0.0], Z[0.0...0.0]",
          "   Scene center: (0.0, 0.0, 0.0)", "   Scene size: 0.0", "   Camera position: (0.0, 6.0, 20.0)",
          "   Camera distance: 20.0", "   Look at point: (0.0, 0.0, 0.0)"));
  EXPECT_THAT(
      sceneSetupDiagnostics(),
      ElementsAre("📷 Initial camera setup: position=(0, 0, 30), lookAt=(0, 0, 0), zNear=0.1, zFar=1000",
                  "💡 Lights configured: ambient(1000) + omni(1000) + directional(800)"));

  // Whole values keep one decimal. Others print the shortest text that reads back to the same
  // double, in exponent form for very small or very large magnitudes. The last case shows a float
  // widened to double printing all its digits.
  const std::pair<double, const char*> numbers[] = {
      {10, "10.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1e-7, "1e-07"},
      {1e21, "1e+21"},
      {0.1 + 0.2, "0.30000000000000004"},
      {static_cast<double>(-7.3736863f), "-7.37368631362915"},
  };
  for (const auto& [value, text] : numbers) EXPECT_EQ(diagnosticNumber(value), text) << value;
}

// ---- Picking

TEST(GraphSceneTest, ARayMeetsTheNearestBodyLabelOrRod) {
  // Two documents on the poles joined by a rod, an entity in the middle of three.
  const GraphNode top = node("top"), middle = node("middle", NodeType::Entity), bottom = node("bottom");
  // Three drawn nodes: top at (0, 10, 0), middle on the equator, bottom at (0, -10, 0), with the
  // rod running down the y axis between the poles.
  const GraphScene scene = buildGraphScene({top, middle, bottom}, {edge(top, bottom, "spans")});
  // The identity rotation faces -Z, so labels, which face the camera, lie in planes of constant z.
  const Quaternion facingMinusZ{};  // a camera looking along -Z
  const Vector3 middlePosition = scene.sceneNodes[1].position;

  struct Case {
    const char* name;
    Ray ray;
    std::optional<SceneHit::Kind> kind;
    std::size_t index;
  };
  // The rod radius lies between 0.03 and 0.08 from the axis. The end-on ray reaches the top box
  // before the rod, so the nearest hit wins. An index counts within its own kind.
  const Case cases[] = {
      {"straight down onto the top box", {{0, 30, 0}, {0, -1, 0}}, SceneHit::Kind::Node, 0},
      {"the box's corner, not the sphere's", {{1.2, 30, 1.2}, {0, -1, 0}}, SceneHit::Kind::Node, 0},
      {"the middle sphere from the front",
       {middlePosition + Vector3{0, 0, 30}, {0, 0, -1}},
       SceneHit::Kind::Node,
       1},
      {"the middle's label above it",
       {middlePosition + Vector3{0.5, 2.0, 30}, {0, 0, -1}},
       SceneHit::Kind::Label,
       1},
      {"beside the label", {middlePosition + Vector3{3, 2.0, 30}, {0, 0, -1}}, std::nullopt, 0},
      {"the rod between the poles", {{0.03, 0, 30}, {0, 0, -1}}, SceneHit::Kind::Rod, 0},
      {"just past the rod", {{0.08, 0, 30}, {0, 0, -1}}, std::nullopt, 0},
      {"the rod seen end on, behind the top box", {{0, 30, 0.02}, {0, -1, 0}}, SceneHit::Kind::Node, 0},
      {"from below, the bottom box first", {{0, -30, 0}, {0, 1, 0}}, SceneHit::Kind::Node, 2},
      {"pointing away", {{0, 30, 0}, {0, 1, 0}}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SceneHit> hit = pickScene(scene, c.ray, facingMinusZ);
    ASSERT_EQ(hit.has_value(), c.kind.has_value());
    if (!hit) continue;
    EXPECT_EQ(hit->kind, *c.kind);
    EXPECT_EQ(hit->index, c.index);
  }
}

// What a click shows, found the slow way: a point walks out along the ray in steps of a
// hundredth of a unit and stops in the first body or rod it enters, or on the first label whose
// flat rectangle, facing the camera, it crosses.
std::optional<SceneHit> firstSeen(const GraphScene& scene, const Ray& ray, const Quaternion& cameraRotation) {
  // Axes of each label's plane come from the camera rotation: labels face the camera, so their
  // rectangle spans right and up.
  const Vector3 right = rotate(cameraRotation, {1, 0, 0}), up = rotate(cameraRotation, {0, 1, 0});
  const Vector3 facing = rotate(cameraRotation, {0, 0, -1});
  const auto dot = [](Vector3 a, Vector3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
  constexpr double kStep = 0.01;
  // The walk stops at 100 units. With a step of 0.01, a hit can be found up to one step late, so
  // only kind and index are compared with pickScene.
  for (double along = 0; along < 100; along += kStep) {
    const Vector3 at = ray.origin + ray.direction * along;
    const Vector3 next = ray.origin + ray.direction * (along + kStep);
    // At each step nodes are checked before rods, and earlier indices before later ones. look.size
    // is a sphere's radius but a box's side.
    for (std::size_t index = 0; index < scene.sceneNodes.size(); ++index) {
      const SceneNode& node = scene.sceneNodes[index];
      const NodeLook& look = nodeLook(node.type);
      const Vector3 offset = at - node.position;
      const bool inside =
          look.shape == NodeShape::Sphere
              ? length(offset) <= look.size
              : std::max({std::abs(offset.x), std::abs(offset.y), std::abs(offset.z)}) <= look.size / 2;
      if (inside) return SceneHit{SceneHit::Kind::Node, index, along};
      const Vector3 label = node.position + Vector3{0, look.labelHeight, 0};
      const double before = dot(at - label, facing), after = dot(next - label, facing);
      // A sign change in the distance to the label's plane means this step crossed it. The
      // fraction before/(before-after) places the crossing: distances 0.004 and -0.006 put it 0.4
      // of the way along.
      if ((before < 0) != (after < 0)) {
        const Vector3 crossing = at + (next - at) * (before / (before - after));
        if (std::abs(dot(crossing - label, right)) <= node.labelHalfWidth &&
            std::abs(dot(crossing - label, up)) <= node.labelHalfHeight)
          return SceneHit{SceneHit::Kind::Label, index, along};
      }
    }
    for (std::size_t index = 0; index < scene.rods.size(); ++index) {
      const SceneRod& rod = scene.rods[index];
      const Vector3 axis = normalized(rod.end - rod.start);
      // Takes the nearest point on the segment, clamped to its ends, so a point beyond an end is
      // measured to that end.
      const double t = std::clamp(dot(at - rod.start, axis), 0.0, rod.length);
      if (length(at - (rod.start + axis * t)) <= kRodRadius)
        return SceneHit{SceneHit::Kind::Rod, index, along};
    }
  }
  return std::nullopt;
}

TEST(GraphSceneTest, AClickThroughTheViewportSelectsWhatItShows) {
  // Every third node from index 0 is a document and the rest are entities. With no chunks, scene
  // indices match indices into nodes.
  std::vector<GraphNode> nodes;
  for (int index = 0; index < 40; ++index)
    nodes.push_back(node("n" + std::to_string(index), index % 3 ? NodeType::Entity : NodeType::Document));
  const GraphScene scene = buildGraphScene(nodes, {edge(nodes[3], nodes[20], "r")});
  // The view uses the fitted camera, a field of view of 60 and a 900 by 600 viewport throughout.
  const CameraPose pose{scene.camera->position, scene.camera->centre};
  const Quaternion rotation = cameraRotation(pose);

  // Every label is drawn, so what a click meets first is what it shows, nearest first: on a
  // node's middle, or on its label's, the node itself or whatever stands in front of it there.
  int inFront = 0;
  for (std::size_t index = 0; index < scene.sceneNodes.size(); ++index) {
    const SceneNode& shown = scene.sceneNodes[index];
    for (const Vector3 target :
         {shown.position, shown.position + Vector3{0, nodeLook(shown.type).labelHeight, 0}}) {
      SCOPED_TRACE(index);
      const std::optional<ViewportPoint> point = projectToViewport(pose, 60, 900, 600, target);
      ASSERT_TRUE(point.has_value());
      const Ray ray = viewportRay(pose, 60, 900, 600, point->x, point->y);
      const std::optional<SceneHit> seen = firstSeen(scene, ray, rotation);
      const std::optional<SceneHit> hit = pickScene(scene, ray, rotation);
      ASSERT_TRUE(seen.has_value());
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(hit->kind, seen->kind);
      EXPECT_EQ(hit->index, seen->index);
      // A rod hit clears the selection; any node or label hit selects the node at that index.
      const ClickOutcome outcome = clickOutcome(scene, hit);
      if (hit->kind == SceneHit::Kind::Rod) {
        EXPECT_EQ(outcome.kind, ClickOutcome::Kind::Clear);
        continue;
      }
      ASSERT_EQ(outcome.kind, ClickOutcome::Kind::Select);
      EXPECT_EQ(outcome.node->id, nodes[hit->index].id);
      // Counts aims where something nearer was met first, so the test is shown to reach
      // overlapping cases.
      if (hit->index != index) ++inFront;
    }
  }
  EXPECT_GT(inFront, 0);  // some clicks meet a nearer node, or its label, before the one aimed at

  // The view's corners and the gaps between the nodes show the black background.
  for (const auto& [x, y] : {std::pair{2.0, 2.0}, {898.0, 598.0}, {450.0, 3.0}}) {
    const Ray ray = viewportRay(pose, 60, 900, 600, x, y);
    EXPECT_FALSE(firstSeen(scene, ray, rotation).has_value());
    EXPECT_EQ(clickOutcome(scene, pickScene(scene, ray, rotation)).kind, ClickOutcome::Kind::Clear);
  }
}

TEST(GraphSceneTest, AClickOnARodOrNothingClearsAndOnAnUnknownNodeChangesNothing) {
  const GraphNode a = node("a"), b = node("b");
  GraphScene scene = buildGraphScene({a, b}, {edge(a, b, "r")});
  // No hit and a rod hit both clear; a label hit selects its node just as a body hit does.
  EXPECT_EQ(clickOutcome(scene, std::nullopt).kind, ClickOutcome::Kind::Clear);
  EXPECT_EQ(clickOutcome(scene, SceneHit{SceneHit::Kind::Rod, 0, 1}).kind, ClickOutcome::Kind::Clear);
  const ClickOutcome label = clickOutcome(scene, SceneHit{SceneHit::Kind::Label, 1, 1});
  ASSERT_EQ(label.kind, ClickOutcome::Kind::Select);
  EXPECT_EQ(label.node->label, "b");
  // A drawn node whose id the node list no longer holds.
  scene.nodes.pop_back();
  EXPECT_EQ(clickOutcome(scene, SceneHit{SceneHit::Kind::Node, 1, 1}).kind, ClickOutcome::Kind::Unchanged);
}

}  // namespace
}  // namespace mindloom
