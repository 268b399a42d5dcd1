/*
 * Tests KnowledgeGraph3DViewModel, from the card's badge and description up to a screen whose
 * graph it shows. A graph given to setGraph becomes instance lists per node type, one rod per kept
 * edge and a row of the label model per node, and the camera is fitted to it. Chunks and the edges
 * that touch them never reach the scene. A click is hit-tested against the current camera, but the
 * selection only changes on a later pass of the event loop, so the tests wait for
 * selectionChanged. Clicks on nodes are made by projecting a scene node's position through that
 * same camera and viewport.
 */
#include "browser/KnowledgeGraph3DViewModel.h"

#include <gmock/gmock.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "browser/GraphInstancing.h"
#include "browser/GraphLabelModel.h"
#include "browser/KnowledgeBaseDetailViewModel.h"
#include "tests/browser/BrowserTestSupport.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using testing::edge;
using ::testing::HasSubstr;
using testing::node;
using ::testing::StartsWith;
using testing::waitUntil;

// The same viewport is used both to project a point and to click it, so a projected node centre
// lands on the node the click tests against.
constexpr double kWidth = 900;
constexpr double kHeight = 600;

TEST(KnowledgeGraph3DViewModelTest, CardShowsTheKindAndTheSummaryOrANote) {
  struct Case {
    const char* name;
    GraphNode node;
    const char* badge;
    const char* color;
    QString description;
    bool isPlaceholder;
  };
  const Case cases[] = {
      {"document", node("report.pdf", NodeType::Document, "Quarterly figures"), "Source Document", "green",
       u"Quarterly figures"_s, false},
      {"entity without a summary", node("Ada", NodeType::Entity), "Entity", "purple",
       u"No detailed description available"_s, true},
      {"chunk with an empty summary", node("part", NodeType::Chunk, ""), "Knowledge Chunk", "gray",
       u"No detailed description available"_s, true},
      {"markup stays text", node("x", NodeType::Entity, "<b>bold</b>"), "Entity", "purple", u"<b>bold</b>"_s,
       false},
  };
  // SCOPED_TRACE puts the case name on any failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nodeCardBadge(c.node.type).text, c.badge);
    EXPECT_EQ(nodeCardBadge(c.node.type).colorName, c.color);
    EXPECT_EQ(nodeCardDescription(c.node).text, c.description);
    EXPECT_EQ(nodeCardDescription(c.node).isPlaceholder, c.isPlaceholder);
  }
}

class KnowledgeGraph3DViewModelSceneTest : public ::testing::Test {
 protected:
  // Even indices are documents and odd ones are entities, six of each; only node 4 gets a summary,
  // which the card test reads back.
  KnowledgeGraph3DViewModelSceneTest() {
    for (int index = 0; index < 12; ++index)
      m_nodes.push_back(node("node " + std::to_string(index),
                             index % 2 ? NodeType::Entity : NodeType::Document,
                             index == 4 ? std::optional<std::string>("The fourth") : std::nullopt));
    m_graph.nodes = m_nodes;
    // The chunk goes into the graph but not into m_nodes, so m_nodes indices match the scene
    // nodes' order once the chunk is dropped.
    m_graph.nodes.push_back(node("a chunk", NodeType::Chunk));
    // The first edge joins document 0 and entity 5 and becomes the only rod; the second touches
    // the chunk and is dropped with it.
    m_graph.edges = {edge(m_nodes[0], m_nodes[5], "r"), edge(m_nodes[1], m_graph.nodes.back(), "in")};
  }

  // A click on the centre of drawn node `index` as the camera shows it now.
  void clickNode(KnowledgeGraph3DViewModel& view, std::size_t index) {
    const auto point = projectToViewport(view.cameraPose(), KnowledgeGraph3DViewModel::kFieldOfViewDegrees,
                                         kWidth, kHeight, view.scene().sceneNodes.at(index).position);
    // A point that does not project stops the test here instead of sending a click to an undefined
    // position.
    ASSERT_TRUE(point.has_value());
    view.click(point->x, point->y, kWidth, kHeight);
  }

  std::vector<GraphNode> m_nodes;
  KnowledgeGraph m_graph;
};

TEST_F(KnowledgeGraph3DViewModelSceneTest, BuildsInstancesAndLabelsAndFitsTheCamera) {
  KnowledgeGraph3DViewModel view;
  QAbstractItemModelTester tester(view.labels(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  // Before any graph the camera sits at its default position, (0, 0, 30).
  EXPECT_EQ(view.cameraPosition(), QVector3D(0, 0, 30));

  // The spy is made before setGraph so that it counts the single cameraChanged from fitting.
  QSignalSpy camera(&view, &KnowledgeGraph3DViewModel::cameraChanged);
  view.setGraph(m_graph);
  EXPECT_EQ(view.shownNodeCount(), 12);
  EXPECT_EQ(view.documents()->count(), 6);
  EXPECT_EQ(view.entities()->count(), 6);
  EXPECT_EQ(view.chunks()->count(), 0);  // the chunk and its edge are left out
  EXPECT_EQ(view.rods()->count(), 1);
  ASSERT_EQ(view.labels()->rowCount(), 12);
  const QModelIndex first = view.labels()->index(0);
  EXPECT_EQ(first.data(GraphLabelModel::TextRole).toString(), u"node 0"_s);
  // Straight above the north pole, at the document's label height.
  EXPECT_EQ(first.data(GraphLabelModel::PositionRole).value<QVector3D>(), QVector3D(0, 12.3f, 0));
  EXPECT_EQ(camera.count(), 1);
  ASSERT_TRUE(view.scene().camera.has_value());
  const Vector3 fitted = view.scene().camera->position;
  EXPECT_EQ(view.cameraPosition(), QVector3D(fitted.x, fitted.y, fitted.z));

  // A notch of the wheel away from the user brings the camera a tenth nearer; back is further.
  const double fittedDistance = length(view.cameraPose().position - view.cameraPose().target);
  // The reverse notch must restore the fitted distance to within 1e-9, so it undoes the first step
  // exactly rather than adding a tenth back.
  view.zoom(1);
  EXPECT_NEAR(length(view.cameraPose().position - view.cameraPose().target), fittedDistance * 0.9, 1e-9);
  view.zoom(-1);
  EXPECT_NEAR(length(view.cameraPose().position - view.cameraPose().target), fittedDistance, 1e-9);

  // An empty graph clears the scene and leaves the camera where it is.
  view.orbit(40, 10);
  const QVector3D orbited = view.cameraPosition();
  view.setGraph({});
  EXPECT_EQ(view.shownNodeCount(), 0);
  EXPECT_EQ(view.documents()->count(), 0);
  EXPECT_EQ(view.rods()->count(), 0);
  EXPECT_EQ(view.labels()->rowCount(), 0);
  EXPECT_EQ(view.cameraPosition(), orbited);
}

TEST_F(KnowledgeGraph3DViewModelSceneTest, WritesItsLinesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  {
    KnowledgeGraph3DViewModel view;
    view.setGraph(m_graph);
  }
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(output,
              StartsWith("📷 Initial camera setup: position=(0, 0, 30), lookAt=(0, 0, 0), zNear=0.1, "
                         "zFar=1000\n💡 Lights configured: ambient(1000) + omni(1000) + directional(800)\n"
                         "🔵 Node 'node 0' position: (0.0, 10.0, 0.0)\n"));
  EXPECT_THAT(output, HasSubstr("📷 Camera adjustment: nodeCount=12\n"));
  // The chunk's name never appears, so chunks are left out before any node line is printed.
  EXPECT_THAT(output, ::testing::Not(HasSubstr("a chunk")));
}

TEST_F(KnowledgeGraph3DViewModelSceneTest, AClickSelectsOnALaterPassAndTheCardFollows) {
  KnowledgeGraph3DViewModel view;
  view.setGraph(m_graph);
  // The spy is made after setGraph, so it counts only the signals caused by clicks.
  QSignalSpy selection(&view, &KnowledgeGraph3DViewModel::selectionChanged);

  clickNode(view, 4);
  EXPECT_FALSE(view.hasSelection());  // not while the click is handled
  // wait runs the event loop until the deferred selection emits.
  ASSERT_TRUE(selection.wait());
  ASSERT_TRUE(view.hasSelection());
  EXPECT_EQ(view.selectedNode()->id, m_nodes[4].id);
  EXPECT_EQ(view.cardTitle(), u"node 4"_s);
  EXPECT_EQ(view.cardBadgeText(), u"Source Document"_s);
  EXPECT_EQ(view.cardDescription(), u"The fourth"_s);

  // The same node again changes nothing; another node swaps the card's content.
  clickNode(view, 4);
  // One pass of the event loop lets any deferred selection run; a count still at one shows that
  // re-clicking the same node emits nothing.
  QCoreApplication::processEvents();
  EXPECT_EQ(selection.count(), 1);
  clickNode(view, 7);
  ASSERT_TRUE(selection.wait());
  EXPECT_EQ(view.selectedNode()->id, m_nodes[7].id);
  EXPECT_EQ(view.cardBadgeText(), u"Entity"_s);
  EXPECT_TRUE(view.cardDescriptionIsPlaceholder());

  // The black corner clears it; the card keeps showing the node while it leaves.
  view.click(1, 1, kWidth, kHeight);
  ASSERT_TRUE(selection.wait());
  EXPECT_FALSE(view.hasSelection());
  EXPECT_EQ(view.cardTitle(), u"node 7"_s);

  // The close button clears it at once, and a later click selects again.
  clickNode(view, 2);
  ASSERT_TRUE(selection.wait());
  // Unlike a click, closeCard clears the selection synchronously, with no wait.
  view.closeCard();
  EXPECT_FALSE(view.hasSelection());
  clickNode(view, 2);
  ASSERT_TRUE(selection.wait());
  EXPECT_EQ(view.selectedNode()->id, m_nodes[2].id);
}

TEST(KnowledgeGraph3DViewModelLabelTest, AClickOnALabelsTextSelectsItsNodeAndBesideItClears) {
  KnowledgeGraph3DViewModel view;
  const GraphNode labelled = node("Lovelace, Ada", NodeType::Entity);
  // One node and no edges, so nothing else can take the clicks below.
  view.setGraph({{labelled}, {}});
  const SceneNode& shown = view.scene().sceneNodes.at(0);
  EXPECT_EQ(shown.label, u"Lovelace, ..."_s);
  // As drawn: wider than it is high, letters half a unit high.
  EXPECT_GT(shown.labelHalfWidth, 4 * shown.labelHalfHeight);
  // Half of the expected 0.6 height, within a tolerance of 0.15.
  EXPECT_NEAR(shown.labelHalfHeight, 0.5 * 1.2 / 2, 0.15);

  QSignalSpy selection(&view, &KnowledgeGraph3DViewModel::selectionChanged);
  const CameraPose pose = view.cameraPose();
  // The camera's right axis in world space; an offset along it moves the point horizontally on
  // screen.
  const Vector3 right = rotate(cameraRotation(pose), {1, 0, 0});
  const auto clickAt = [&](Vector3 point) {
    const auto at =
        projectToViewport(pose, KnowledgeGraph3DViewModel::kFieldOfViewDegrees, kWidth, kHeight, point);
    ASSERT_TRUE(at.has_value());
    view.click(at->x, at->y, kWidth, kHeight);
  };
  // The label is centred above the node, raised by the entity look's label height.
  const Vector3 labelCentre = shown.position + Vector3{0, nodeLook(NodeType::Entity).labelHeight, 0};
  clickAt(labelCentre + right * (shown.labelHalfWidth * 0.9));  // the label's last letters
  ASSERT_TRUE(selection.wait());
  EXPECT_EQ(view.selectedNode()->id, labelled.id);
  // 1.2 half-widths from the centre lies outside the label's box.
  clickAt(labelCentre + right * (shown.labelHalfWidth * 1.2));  // past its end: the background
  ASSERT_TRUE(selection.wait());
  EXPECT_FALSE(view.hasSelection());
}

TEST_F(KnowledgeGraph3DViewModelSceneTest, AfterAnOrbitAClickStillFindsTheNodeItShows) {
  KnowledgeGraph3DViewModel view;
  view.setGraph(m_graph);
  view.orbit(300, -120);
  view.zoom(2);
  QSignalSpy selection(&view, &KnowledgeGraph3DViewModel::selectionChanged);
  // The node nearest the camera now cannot be hidden by another.
  std::size_t nearest = 0;
  // The node that is closest to the camera position is chosen, so no other node can be in front of
  // it.
  for (std::size_t index = 1; index < view.scene().sceneNodes.size(); ++index)
    if (length(view.scene().sceneNodes[index].position - view.cameraPose().position) <
        length(view.scene().sceneNodes[nearest].position - view.cameraPose().position))
      nearest = index;
  clickNode(view, nearest);
  ASSERT_TRUE(selection.wait());
  // The scene index stands for an m_nodes index because the scene keeps the nodes in the graph's
  // order.
  EXPECT_EQ(view.selectedNode()->id, m_nodes[nearest].id);
}

TEST_F(KnowledgeGraph3DViewModelSceneTest, ANewlyLoadedGraphIsWhatClicksFind) {
  KnowledgeGraph3DViewModel view;
  view.setGraph(m_graph);
  const GraphNode fresh = node("fresh", NodeType::Entity);
  // The second graph replaces the first entirely, and the refitted camera shows the lone node at
  // the viewport's centre.
  view.setGraph({{fresh}, {}});
  QSignalSpy selection(&view, &KnowledgeGraph3DViewModel::selectionChanged);
  // A click at the centre finds the new node, not a node left over from the old scene.
  view.click(kWidth / 2, kHeight / 2, kWidth, kHeight);
  ASSERT_TRUE(selection.wait());
  EXPECT_EQ(view.selectedNode()->id, fresh.id);
}

TEST(KnowledgeGraph3DViewModelScreenTest, ShowsTheScreensGraphWithoutChunksOnceItIsRead) {
  testing::BrowserEnvironment environment;
  const KnowledgeBaseMetadata kb = environment.createKnowledgeBase("Graph");
  const GraphNode report = node("report.pdf"), ada = node("Ada", NodeType::Entity);
  const GraphNode part = node("part", NodeType::Chunk);
  // The store holds one document, one entity and one chunk; the chunk's edge must not become a
  // rod.
  testing::write(environment.store(kb), {report, ada, part},
                 {edge(report, ada, "mentions"), edge(part, ada, "x")});

  KnowledgeBaseDetailViewModel screen;
  screen.setServices(&environment.services());
  screen.setKnowledgeBaseId(QString::fromStdString(kb.id.toString()));
  KnowledgeGraph3DViewModel view;
  view.setScreen(&screen);
  // Setting the screen shows nothing until the screen has read its graph.
  EXPECT_EQ(view.shownNodeCount(), 0);
  screen.switchToGraph();
  // waitUntil keeps the event loop running while the screen reads the store.
  waitUntil([&] { return view.shownNodeCount() > 0; });
  EXPECT_EQ(view.shownNodeCount(), 2);
  EXPECT_EQ(view.shownRodCount(), 1);
  // For these two nodes the fitted camera lands on (0, 9, 30), unlike the default (0, 0, 30).
  EXPECT_EQ(view.cameraPosition(), QVector3D(0, 9, 30));
}

}  // namespace
}  // namespace mindloom
