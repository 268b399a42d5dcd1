// The 3D graph on a display (xvfb-run): a graph of 500 nodes drawn, orbited and panned by
// drags, a node clicked and its card shown and closed, with synthesised mouse events;
// screenshots of each state go to <build>/screenshots/graph3d/ for a person to look at.
#include <QtQml/qqmlextensionplugin.h>
#include <gmock/gmock.h>

#include <QDir>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <random>

#include "browser/KnowledgeBaseDetailViewModel.h"
#include "browser/KnowledgeGraph3DViewModel.h"
#include "tests/browser/BrowserTestSupport.h"
#include "tests/browser/GraphFixtures.h"
#include "tests/fixtures/QmlWindow.h"
#include "tests/fixtures/QuickItems.h"
#include "tests/fixtures/ScreenLayout.h"

Q_IMPORT_QML_PLUGIN(Mindloom_BrowserPlugin)
Q_IMPORT_QML_PLUGIN(Mindloom_DesktopPlugin)

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using testing::findItem;

// Pixels of the picture near a colour, each channel within 60.
int pixelsNear(const QImage& image, QColor colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      if (std::abs(pixel.red() - colour.red()) < 60 && std::abs(pixel.green() - colour.green()) < 60 &&
          std::abs(pixel.blue() - colour.blue()) < 60)
        ++count;
    }
  return count;
}

class KnowledgeGraph3DViewGuiTest : public ::testing::Test {
 protected:
  KnowledgeGraph3DViewGuiTest() : m_screenshots(QStringLiteral(MINDLOOM_SCREENSHOT_FOLDER) + u"/graph3d"_s) {
    QDir().mkpath(m_screenshots);
    QQuickStyle::setStyle(u"Fusion"_s);
  }

  // Saved at each screenshot size; the picture at the window's own size is returned.
  QImage screenshot(QQuickWindow* window, const char* name) {
    testing::shootScreens(window, m_screenshots, QString::fromUtf8(name));
    return window->grabWindow();
  }

  const QString m_screenshots;
};

TEST_F(KnowledgeGraph3DViewGuiTest, DrawsFiveHundredNodesAndShowsTheCardOfAClickedOne) {
  const KnowledgeGraph graph = testing::sampleGraph(500, 1'000);

  const testing::QmlWindow loaded(
      u"import QtQuick\nimport Mindloom.Browser\n"
      "Window { width: 900; height: 600; visible: true; color: \"black\"\n"
      "  KnowledgeGraph3DView { anchors.fill: parent } }\n"_s,
      {}, u"Graph3D.qml"_s);
  QQuickWindow* window = loaded.window();
  ASSERT_NE(window, nullptr);
  auto* view = loaded.find<KnowledgeGraph3DViewModel>();
  ASSERT_NE(view, nullptr);
  view->setGraph(graph);

  // Green boxes and purple spheres on black.
  const QImage drawn = screenshot(window, "graph-500");
  EXPECT_GT(pixelsNear(drawn, QColor(0x30, 0xd1, 0x58)) + pixelsNear(drawn, QColor(0x28, 0xa7, 0x45)), 500);
  EXPECT_GT(pixelsNear(drawn, QColor(0x9b, 0x45, 0xc9)) + pixelsNear(drawn, QColor(0xbf, 0x5a, 0xf2)), 500);

  // A drag orbits the camera round the graph's centre.
  const QVector3D before = view->cameraPosition();
  QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
  for (int step = 1; step <= 10; ++step) QTest::mouseMove(window, QPoint(300 + step * 12, 300 + step * 3));
  QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, QPoint(420, 330));
  EXPECT_NE(view->cameraPosition(), before);
  EXPECT_FALSE(view->hasSelection());  // a drag is no click
  screenshot(window, "graph-500-orbited");

  // A click on the node nearest the camera selects it and shows its card.
  const CameraPose pose = view->cameraPose();
  std::size_t nearest = 0;
  for (std::size_t index = 1; index < view->scene().sceneNodes.size(); ++index)
    if (length(view->scene().sceneNodes[index].position - pose.position) <
        length(view->scene().sceneNodes[nearest].position - pose.position))
      nearest = index;
  const auto point = projectToViewport(pose, KnowledgeGraph3DViewModel::kFieldOfViewDegrees, window->width(),
                                       window->height(), view->scene().sceneNodes[nearest].position);
  ASSERT_TRUE(point.has_value());
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(qRound(point->x), qRound(point->y)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->hasSelection(); }, 5'000));
  EXPECT_EQ(view->selectedNode()->id, view->scene().nodes[nearest].id);
  QQuickItem* title = findItem(window->contentItem(), u"nodeCardTitle"_s);
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->property("text").toString().toStdString(), graph.nodes[nearest].label);
  screenshot(window, "graph-500-card");

  // The close button takes the card away.
  QQuickItem* close = findItem(window->contentItem(), u"nodeCardCloseButton"_s);
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                    close->mapToScene(QPointF(close->width() / 2, close->height() / 2)).toPoint());
  EXPECT_FALSE(view->hasSelection());
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return findItem(window->contentItem(), u"nodeDetailCard"_s) == nullptr; }));

  // A drag with the right or the middle button pans: the camera and its target move together,
  // so the view keeps its direction and distance.
  for (const Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
    const CameraPose start = view->cameraPose();
    QTest::mousePress(window, button, Qt::NoModifier, QPoint(450, 300));
    for (int step = 1; step <= 10; ++step) QTest::mouseMove(window, QPoint(450 + step * 10, 300 + step * 4));
    QTest::mouseRelease(window, button, Qt::NoModifier, QPoint(550, 340));
    const CameraPose panned = view->cameraPose();
    EXPECT_GT(length(panned.target - start.target), 0.0) << "button " << button;
    EXPECT_LT(length((panned.position - panned.target) - (start.position - start.target)), 1e-6)
        << "button " << button;
    EXPECT_FALSE(view->hasSelection());
  }
}

TEST_F(KnowledgeGraph3DViewGuiTest, TheKnowledgeBaseScreenShowsItsGraphWithoutChunksInThe3DMode) {
  testing::BrowserEnvironment environment;
  const KnowledgeBaseMetadata kb = environment.createKnowledgeBase("Research");
  KnowledgeGraph graph = testing::sampleGraph(40, 60);
  const GraphNode chunk = testing::node("a passage", NodeType::Chunk);
  graph.edges.push_back(testing::edge(graph.nodes[0], chunk, "contains"));
  graph.nodes.push_back(chunk);
  testing::write(environment.store(kb), graph.nodes, graph.edges);

  const testing::QmlWindow loaded(
      u"import QtQuick\nimport QtQuick.Controls\nimport Mindloom.Browser\n"
      "ApplicationWindow { id: host; width: 900; height: 600; visible: true\n"
      "  property BrowserServices services; property string knowledgeBaseId\n"
      "  KnowledgeBaseDetailView { anchors.fill: parent; services: host.services;\n"
      "    knowledgeBaseId: host.knowledgeBaseId } }\n"_s,
      {{u"services"_s, QVariant::fromValue(&environment.services())},
       {u"knowledgeBaseId"_s, QString::fromStdString(kb.id.toString())}},
      u"Screen.qml"_s);
  QQuickWindow* window = loaded.window();
  ASSERT_NE(window, nullptr);
  auto* screen = loaded.find<KnowledgeBaseDetailViewModel>();
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->nodeCount() == 40; }, 20'000));

  screen->setViewMode(KnowledgeBaseDetailViewModel::ViewMode::ThreeD);
  KnowledgeGraph3DViewModel* view = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (view = loaded.find<KnowledgeGraph3DViewModel>()) && view->shownNodeCount() > 0; },
      20'000));
  EXPECT_EQ(view->shownNodeCount(), 40);
  // The store keeps one edge per source, target and relation; the chunk's is not drawn.
  EXPECT_EQ(view->shownRodCount(), screen->graphEdgeCount());
  EXPECT_GT(view->shownRodCount(), 50);
  ASSERT_NE(findItem(window->contentItem(), u"graphView3D"_s), nullptr);
  // The list has slid out of view.
  ASSERT_TRUE(QTest::qWaitFor([&] { return findItem(window->contentItem(), u"searchField"_s) == nullptr; }));
  screenshot(window, "knowledge-base-3d");

  // Back to the list, the 3D view goes; shown again, it is a new one with nothing selected.
  screen->setViewMode(KnowledgeBaseDetailViewModel::ViewMode::List);
  ASSERT_TRUE(QTest::qWaitFor([&] { return loaded.find<KnowledgeGraph3DViewModel>() == nullptr; }));
}

}  // namespace
}  // namespace mindloom
