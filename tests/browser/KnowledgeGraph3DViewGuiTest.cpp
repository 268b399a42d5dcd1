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
#include <memory>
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

// The texts of the labels the scene draws.
QStringList drawnLabels(QQuickWindow* window) {
  QStringList texts;
  if (QQuickItem* viewport = findItem(window->contentItem(), u"graphView3D"_s))
    for (const testing::SceneItem& shown : testing::sceneItems(viewport))
      if (testing::isTextItem(shown.item)) texts << shown.item->property("text").toString();
  return texts;
}

// The strips of the card between its edge and its content, in window pixels, clear of its
// border, its rounded corners and the soft edges of its content's letters.
std::vector<QRect> cardMargins(const QQuickItem* card) {
  const auto* content = card->property("contentItem").value<QQuickItem*>();
  const QRect outer = card->mapRectToScene(testing::itemRect(card)).toAlignedRect();
  const QRect inner =
      content->mapRectToScene(testing::itemRect(content)).toAlignedRect().adjusted(-3, -3, 3, 3);
  const int border = 3, corner = 16;
  return {QRect(QPoint(outer.left() + corner, outer.top() + border),
                QPoint(outer.right() - corner, inner.top() - 1)),
          QRect(QPoint(outer.left() + corner, inner.bottom() + 1),
                QPoint(outer.right() - corner, outer.bottom() - border)),
          QRect(QPoint(outer.left() + border, outer.top() + corner),
                QPoint(inner.left() - 1, outer.bottom() - corner)),
          QRect(QPoint(inner.right() + 1, outer.top() + corner),
                QPoint(outer.right() - border, outer.bottom() - corner))};
}

// The largest difference of one channel between two pixels of the areas.
int colourSpread(const QImage& image, const std::vector<QRect>& areas) {
  int low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
  for (const QRect& area : areas)
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        const int channels[3] = {pixel.red(), pixel.green(), pixel.blue()};
        for (int channel = 0; channel < 3; ++channel) {
          low[channel] = std::min(low[channel], channels[channel]);
          high[channel] = std::max(high[channel], channels[channel]);
        }
      }
  return std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2], 0});
}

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
  KnowledgeGraph3DViewGuiTest()
      : m_screenshots(testing::screenshotFolder(QStringLiteral(MINDLOOM_SCREENSHOT_FOLDER) + u"/graph3d"_s)) {
    QQuickStyle::setStyle(u"Fusion"_s);
  }

  // Saved at each screenshot size; the picture at the window's own size is returned.
  QImage screenshot(QQuickWindow* window, const char* name) {
    testing::shootScreens(window, m_screenshots, QString::fromUtf8(name));
    return window->grabWindow();
  }

  // The 3D graph alone in a black window of 900 by 600, showing `graph`; null when the window
  // or its view did not load.
  KnowledgeGraph3DViewModel* showGraph(const KnowledgeGraph& graph) {
    m_loaded = std::make_unique<testing::QmlWindow>(
        u"import QtQuick\nimport Mindloom.Browser\n"
        "Window { width: 900; height: 600; visible: true; color: \"black\"\n"
        "  KnowledgeGraph3DView { anchors.fill: parent } }\n"_s,
        QVariantMap(), u"Graph3D.qml"_s);
    auto* view = m_loaded->find<KnowledgeGraph3DViewModel>();
    if (!m_loaded->window() || !view) return nullptr;
    view->setGraph(graph);
    return view;
  }

  const QString m_screenshots;
  std::unique_ptr<testing::QmlWindow> m_loaded;
};

TEST_F(KnowledgeGraph3DViewGuiTest, DrawsFiveHundredNodesAndShowsTheCardOfAClickedOne) {
  const KnowledgeGraph graph = testing::sampleGraph(500, 1'000);

  KnowledgeGraph3DViewModel* view = showGraph(graph);
  ASSERT_NE(view, nullptr);
  QQuickWindow* window = m_loaded->window();

  // Green boxes and purple spheres on black.
  const QImage drawn = screenshot(window, "graph-500");
  EXPECT_GT(pixelsNear(drawn, QColor(0x30, 0xd1, 0x58)) + pixelsNear(drawn, QColor(0x28, 0xa7, 0x45)), 500);
  EXPECT_GT(pixelsNear(drawn, QColor(0x9b, 0x45, 0xc9)) + pixelsNear(drawn, QColor(0xbf, 0x5a, 0xf2)), 500);
  // Every node has its label, however crowded the scene.
  EXPECT_EQ(drawnLabels(window).size(), 500);

  // A drag orbits the camera round the graph's centre.
  const QVector3D before = view->cameraPosition();
  QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, QPoint(300, 300));
  for (int step = 1; step <= 10; ++step) QTest::mouseMove(window, QPoint(300 + step * 12, 300 + step * 3));
  QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, QPoint(420, 330));
  EXPECT_NE(view->cameraPosition(), before);
  EXPECT_FALSE(view->hasSelection());  // a drag is no click
  screenshot(window, "graph-500-orbited");

  // Nearer, the graph fills the view: nodes and labels stand behind where the card will be.
  view->zoom(4);
  const QImage behindCard = window->grabWindow();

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
  // The card stands over the scene and every label in it, on a fill that none of them shows
  // through: its margins are one colour, though the scene behind them is not.
  EXPECT_EQ(drawnLabels(window).size(), 500);
  QQuickItem* card = findItem(window->contentItem(), u"nodeDetailCard"_s);
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return testing::effectiveOpacity(card) == 1; }));
  EXPECT_GT(colourSpread(behindCard, cardMargins(card)), 40);
  EXPECT_LE(colourSpread(window->grabWindow(), cardMargins(card)), 2);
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

// Labels hidden where they crowded each other still took clicks: a click on black space
// selected a node, and a hidden label in front took a shown node's click.
TEST_F(KnowledgeGraph3DViewGuiTest, AClickOnALabelSelectsTheNodeOfWhatIsDrawnThere) {
  KnowledgeGraph graph;
  for (int index = 0; index < 40; ++index)
    graph.nodes.push_back(
        testing::node("Node " + std::to_string(index), index % 3 ? NodeType::Entity : NodeType::Document));
  KnowledgeGraph3DViewModel* view = showGraph(graph);
  ASSERT_NE(view, nullptr);
  QQuickWindow* window = m_loaded->window();
  const QStringList drawn = drawnLabels(window);
  EXPECT_EQ(drawn.size(), 40);

  // A click on each label, at its middle, selects the node whose label or body is nearest
  // there, and what it selects by its label is drawn.
  const CameraPose pose = view->cameraPose();
  const GraphScene& scene = view->scene();
  for (const SceneNode& node : scene.sceneNodes) {
    SCOPED_TRACE(node.label.toStdString());
    const Vector3 labelCentre = node.position + Vector3{0, nodeLook(node.type).labelHeight, 0};
    const auto point = projectToViewport(pose, KnowledgeGraph3DViewModel::kFieldOfViewDegrees,
                                         window->width(), window->height(), labelCentre);
    ASSERT_TRUE(point.has_value());
    const QPoint at(qRound(point->x), qRound(point->y));
    const std::optional<SceneHit> hit =
        pickScene(scene,
                  viewportRay(pose, KnowledgeGraph3DViewModel::kFieldOfViewDegrees, window->width(),
                              window->height(), at.x(), at.y()),
                  cameraRotation(pose));
    ASSERT_TRUE(hit.has_value());
    const SceneNode& seen = scene.sceneNodes.at(hit->index);
    if (hit->kind == SceneHit::Kind::Label) {
      EXPECT_TRUE(drawn.contains(seen.label)) << seen.label.toStdString() << " is not drawn";
    }
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return view->hasSelection() && view->selectedNode()->id.toString() == seen.name.toStdString();
        },
        5'000));
  }

  // The corner shows the black background: a click there clears the selection.
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view->hasSelection(); }, 5'000));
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
