/*
 * Measures the 3D graph view under load. measureOrbit3D loads a black window with the view, builds
 * a seeded random graph and times both the handover and the first frame. It then checks that the
 * scene holds and draws the whole graph, and compares orbit frame rates with an empty scene.
 * Failures throw; runOrbit3DBench catches them and turns the outcome into an exit status.
 */
#include "bench/graphviews/Orbit3DBench.h"

#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "browser/KnowledgeGraph3DViewModel.h"

namespace mindloom::bench {

using namespace Qt::Literals::StringLiterals;

namespace {

// Every third node a document, the rest entities; edges between random distinct nodes, from a
// fixed seed.
KnowledgeGraph makeGraph(int nodeCount, int edgeCount) {
  // The fixed seed repeats the same edge endpoints in every run; the node ids are still new each
  // time.
  std::mt19937 random(2'000);
  KnowledgeGraph graph;
  for (int index = 0; index < nodeCount; ++index)
    graph.nodes.push_back(GraphNode{Uuid::random(),
                                    "Node number " + std::to_string(index),
                                    index % 3 == 0 ? NodeType::Document : NodeType::Entity,
                                    std::nullopt,
                                    {}});
  std::uniform_int_distribution<int> pick(0, nodeCount - 1);
  for (int index = 0; index < edgeCount; ++index) {
    const int source = pick(random);
    // The offset 1 + r % (n - 1) lies between 1 and n - 1, so an edge never loops onto its source.
    // With 2,000 nodes, source 1,999 and offset 1 give target 0. Duplicate edges can occur, and
    // edges need at least two nodes.
    const int target = (source + 1 + pick(random) % (nodeCount - 1)) % nodeCount;
    graph.edges.push_back(GraphEdge{Uuid::random(), graph.nodes[source].id, graph.nodes[target].id, "r", 1});
  }
  return graph;
}

// Any other API, such as Direct3D or Metal, is reported as other.
QString graphicsApiName(QSGRendererInterface::GraphicsApi api) {
  switch (api) {
    case QSGRendererInterface::OpenGL:
      return u"OpenGL"_s;
    case QSGRendererInterface::Vulkan:
      return u"Vulkan"_s;
    case QSGRendererInterface::Software:
      return u"Qt Quick software"_s;
    default:
      return u"other"_s;
  }
}

// Frames shown while the camera turns a little before each, for `seconds`.
double orbitFramesPerSecond(QQuickWindow& window, KnowledgeGraph3DViewModel& view, double seconds) {
  int frames = 0;
  // Each shown frame turns the camera again, which asks for the next frame, so the window keeps
  // drawing.
  const auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, &view, [&] {
    ++frames;
    view.orbit(4, 0);
  });
  view.orbit(4, 0);  // the first change asks for the first frame
  QElapsedTimer clock;
  clock.start();
  // qWait keeps the event loop running, so frames are counted while it waits; the rate uses the
  // measured time, not the requested one.
  QTest::qWait(static_cast<int>(seconds * 1000));
  const double elapsed = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  // Disconnected before returning, since the slot writes to this function's local count.
  QObject::disconnect(connection);
  return frames / elapsed;
}

// Pixels of the window that are not black.
int litPixels(QQuickWindow& window) {
  // Lightness above 40 of 255 counts as lit, so the black background and near-black pixels do not.
  const QImage image = window.grabWindow();
  int lit = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y).lightness() > 40) ++lit;
  return lit;
}

}  // namespace

Orbit3DFigures measureOrbit3D(int nodeCount, int edgeCount, double seconds) {
  const KnowledgeGraph graph = makeGraph(nodeCount, edgeCount);
  QQmlApplicationEngine engine;
  engine.addImportPath(u"qrc:/qt/qml"_s);
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport Mindloom.Browser\n"
      "Window { width: 900; height: 600; visible: true; color: \"black\"\n"
      "  KnowledgeGraph3DView { anchors.fill: parent } }\n",
      QUrl(u"qrc:/bench/Orbit3D.qml"_s));
  // Owns the window; declared after the engine, so it is destroyed first.
  std::unique_ptr<QObject> root(component.create());
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (!window) throw std::runtime_error("the 3D view did not load: " + component.errorString().toStdString());
  Orbit3DFigures figures;
  // Runs on the render thread at each frame but records the renderer once; a direct connection is
  // needed so that the OpenGL context is current when GL_RENDERER is read.
  QObject::connect(
      window, &QQuickWindow::beforeRendering, window,
      [&] {
        if (!figures.renderer.isEmpty()) return;
        figures.renderer = graphicsApiName(window->rendererInterface()->graphicsApi());
        if (QOpenGLContext* context = QOpenGLContext::currentContext())
          figures.renderer += u", "_s + QString::fromLatin1(reinterpret_cast<const char*>(
                                            context->functions()->glGetString(GL_RENDERER)));
      },
      Qt::DirectConnection);
  if (!QTest::qWaitForWindowExposed(window)) throw std::runtime_error("the window was not shown");
  auto* view = root->findChild<KnowledgeGraph3DViewModel*>();
  if (!view) throw std::runtime_error("no 3D graph in the window");

  // First check what is timed: the whole graph is in the scene and drawn.
  const int litEmpty = litPixels(*window);
  QElapsedTimer clock;
  clock.start();
  view->setGraph(graph);
  // Covers only the setGraph call; the first frame is timed from the same start.
  figures.sceneBuildMilliseconds = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  bool shown = false;
  const auto firstFrame =
      QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { shown = true; });
  if (!QTest::qWaitFor([&] { return shown; }, 60'000)) throw std::runtime_error("the graph was never drawn");
  figures.firstFrameMilliseconds = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  QObject::disconnect(firstFrame);
  if (view->shownNodeCount() != nodeCount || view->shownRodCount() != edgeCount)
    throw std::runtime_error("the scene does not hold the whole graph");
  // At least 10,000 more lit pixels, about 2% of a 900 by 600 window's 540,000.
  if (litPixels(*window) < litEmpty + 10'000) throw std::runtime_error("the graph was not drawn");

  double graphRate = 0, emptyRate = 0;
  // Empty and graph scenes alternate over two rounds so both rates share the run's conditions;
  // with 5 s each, the loop orbits for 20 s.
  for (int round = 0; round < 2; ++round) {
    view->setGraph({});
    emptyRate += orbitFramesPerSecond(*window, *view, seconds);
    view->setGraph(graph);
    graphRate += orbitFramesPerSecond(*window, *view, seconds);
  }
  figures.graphFramesPerSecond = graphRate / 2;
  figures.emptyFramesPerSecond = emptyRate / 2;
  return figures;
}

// Returns the process status: 0 with the figures printed, 1 with the error on standard error.
int runOrbit3DBench() {
  constexpr int kNodes = 2'000;
  constexpr int kEdges = 6'000;
  try {
    const Orbit3DFigures figures = measureOrbit3D(kNodes, kEdges, 5.0);
    // The scene's own lines went to standard output before; the figures follow them.
    std::printf("\n3D graph, orbiting %d nodes and %d edges in a 900 x 600 window\n", kNodes, kEdges);
    std::printf("  renderer:           %s\n", qPrintable(figures.renderer));
    std::printf("  scene build:        %.1f ms\n", figures.sceneBuildMilliseconds);
    std::printf("  to the first frame: %.1f ms\n", figures.firstFrameMilliseconds);
    std::printf("  graph:              %.1f frames/s\n", figures.graphFramesPerSecond);
    std::printf("  empty scene:        %.1f frames/s\n", figures.emptyFramesPerSecond);
    std::printf("  ratio:              %.2f of the empty scene's rate\n",
                figures.graphFramesPerSecond / figures.emptyFramesPerSecond);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orbit 3D: %s\n", error.what());
    return 1;
  }
}

}  // namespace mindloom::bench
