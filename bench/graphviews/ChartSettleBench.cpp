/*
 * Times the web chart from handing it a graph to a settled layout, for an empty graph and two
 * larger ones. Each run opens a fresh ChartWindow and waits for the page's start-up lines. It then
 * hands the graph to the host and waits for the page's update line. After that it polls the
 * chart's layout flag through evaluate until the flag turns false, and checks that every node was
 * placed. medianTiming repeats runs and takes medians; any failed run makes runChartSettleBench
 * return false.
 */
#include "bench/graphviews/ChartSettleBench.h"

#include <QtQml/qqmlextensionplugin.h>

#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/GraphWebView.h"
#include "model/KnowledgeGraph.h"

Q_IMPORT_QML_PLUGIN(Mindloom_BrowserPlugin)
Q_IMPORT_QML_PLUGIN(Mindloom_DesktopPlugin)

namespace mindloom::bench {
namespace {

using namespace Qt::Literals::StringLiterals;

// Two minutes for each wait on its own, so a run with several waits can take a multiple of it.
constexpr int kTimeoutMilliseconds = 120'000;

// One document per five nodes; every entity found in a document, every third one related to
// the next entity: about 1.07 links per node, like an imported knowledge base.
KnowledgeGraph makeGraph(int nodeCount) {
  KnowledgeGraph graph;
  // Documents come first in the node list, then entities: 500 nodes give 100 documents, 400
  // entities and 400 + 134 = 534 links; 2,000 nodes give 2,134. The count must be 0, which makes
  // no links, or at least 5, so that every entity has a document to mention it.
  const int documents = nodeCount / 5;
  for (int index = 0; index < nodeCount; ++index) {
    const bool isDocument = index < documents;
    graph.nodes.push_back(GraphNode{Uuid::random(),
                                    (isDocument ? "Report " : "Entity ") + std::to_string(index),
                                    isDocument ? NodeType::Document : NodeType::Entity,
                                    isDocument ? std::optional<std::string>("A summary") : std::nullopt,
                                    {}});
  }
  const int entities = nodeCount - documents;
  for (int entity = 0; entity < entities; ++entity) {
    const GraphNode& node = graph.nodes[documents + entity];
    graph.edges.push_back({Uuid::random(), graph.nodes[entity % documents].id, node.id, "mentions", 1.0});
    // Every third entity links to the next, the last one wrapping round: with 400 entities, entity
    // 399 links to entity 0.
    if (entity % 3 == 0)
      graph.edges.push_back(
          {Uuid::random(), node.id, graph.nodes[documents + (entity + 1) % entities].id, "related to", 1.0});
  }
  return graph;
}

// Spins the event loop until the page's callback delivers a value, ignoring its second argument;
// none when nothing came within the timeout.
std::optional<QVariant> evaluate(GraphWebView* host, const QString& script) {
  std::optional<QVariant> result;
  host->evaluate(script, [&](const QVariant& value, const QString&) { result = value; });
  if (!QTest::qWaitFor([&] { return result.has_value(); }, kTimeoutMilliseconds)) return std::nullopt;
  return result;
}

// A window with the chart view, its page loaded and its chart made (empty).
class ChartWindow {
 public:
  // Creation is split so that the line handler is connected before creation completes, and no line
  // printed from then on is missed. On a load error host() stays null, which timeOneRun treats as
  // a failed run.
  ChartWindow() {
    m_engine.addImportPath(u"qrc:/qt/qml"_s);
    QQmlComponent component(&m_engine);
    component.setData(
        "import QtQuick\nimport Mindloom.Browser\n"
        "Window { width: 1200; height: 800; visible: true\n KnowledgeGraphWebView { anchors.fill: parent } }",
        QUrl(u"qrc:/bench/Chart.qml"_s));
    m_window.reset(qobject_cast<QQuickWindow*>(component.beginCreate(m_engine.rootContext())));
    if (!m_window) {
      std::fprintf(stderr, "chart view: %s\n", qPrintable(component.errorString()));
      return;
    }
    m_host = m_window->findChild<GraphWebView*>();
    QObject::connect(m_host, &GraphWebView::linePrinted, m_host,
                     [this](const QString& line) { m_lines << line; });
    component.completeCreate();
  }
  GraphWebView* host() const { return m_host; }
  // Searches every line kept since the last clearLines, so a line printed before the call still
  // counts.
  bool waitFor(const QString& line) {
    return QTest::qWaitFor([&] { return m_lines.contains(line); }, kTimeoutMilliseconds);
  }
  void clearLines() { m_lines.clear(); }

 private:
  // Declared before the window, so the window is destroyed while its engine still exists.
  QQmlApplicationEngine m_engine;
  std::unique_ptr<QQuickWindow> m_window;
  GraphWebView* m_host = nullptr;
  QStringList m_lines;
};

struct Timing {
  double appliedMilliseconds;  // the page has set the data on the chart
  double settledMilliseconds;  // and its force layout has stopped
};

// Milliseconds from setGraph to the applied data and to the stopped layout; none on failure.
std::optional<Timing> timeOneRun(const KnowledgeGraph& graph) {
  ChartWindow chart;
  if (!chart.host() || !chart.waitFor(u"✅ Delayed graph data sent"_s) ||
      !chart.waitFor(u"🌐 JS: ✅ Chart updated successfully"_s))
    return std::nullopt;
  // Without this, the start-up's 'Chart updated successfully' line would end the timed wait at
  // once.
  chart.clearLines();

  QElapsedTimer clock;
  clock.start();
  chart.host()->setGraph(graph);
  if (!chart.waitFor(u"🌐 JS: ✅ Chart updated successfully"_s)) return std::nullopt;
  const double applied = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  // The graph view keeps stepping its force layout on a timer until the layout has cooled.
  const bool settled = QTest::qWaitFor(
      [&] {
        // Each poll is itself a round trip to the page; a failed evaluation counts as not settled
        // yet.
        const auto layouting = evaluate(chart.host(), u"myChart._chartsViews[0]._layouting"_s);
        return layouting && !layouting->toBool();
      },
      kTimeoutMilliseconds);
  if (!settled) return std::nullopt;
  const double settledAt = static_cast<double>(clock.nsecsElapsed()) / 1e6;

  // The check, outside the timing: every node is on the chart at a finite position.
  const auto placed = evaluate(chart.host(),
                               u"(function () {"
                               " const graph = myChart.getModel().getSeriesByIndex(0).getGraph();"
                               " let placed = 0;"
                               " graph.eachNode(node => { const p = node.getLayout();"
                               "   if (p && isFinite(p[0]) && isFinite(p[1])) ++placed; });"
                               " return placed; })()"_s);
  // The empty graph passes with 0 of 0; a failed evaluation is reported as -1 placed.
  if (!placed || placed->toInt() != static_cast<int>(graph.nodes.size())) {
    std::fprintf(stderr, "the chart placed %d of %zu nodes\n", placed ? placed->toInt() : -1,
                 graph.nodes.size());
    return std::nullopt;
  }
  return Timing{applied, settledAt};
}

// Sorts a copy: {3, 1, 2} gives 2, and an even count averages the middle pair, {4, 1, 3, 2} giving
// 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Builds a new graph for each run. The two medians are taken separately, so they may come from
// different runs.
std::optional<Timing> medianTiming(int nodeCount, int runs) {
  std::vector<double> applied, settled;
  for (int run = 0; run < runs; ++run) {
    const auto timing = timeOneRun(makeGraph(nodeCount));
    if (!timing) return std::nullopt;
    applied.push_back(timing->appliedMilliseconds);
    settled.push_back(timing->settledMilliseconds);
  }
  return Timing{median(applied), median(settled)};
}

}  // namespace

bool runChartSettleBench(int runs) {
  std::printf("web chart: data to settled chart, median of %d runs (Chromium flags: %s)\n", runs,
              qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").constData());
  const auto baseline = medianTiming(0, runs);
  if (!baseline) {
    std::fprintf(stderr, "web chart: the empty graph did not reach the chart\n");
    return false;
  }
  std::printf("  %6s %8s %14s %14s %18s\n", "nodes", "links", "applied (ms)", "settled (ms)",
              "vs empty graph");
  std::printf("  %6d %8d %14.1f %14.1f %17.1fx\n", 0, 0, baseline->appliedMilliseconds,
              baseline->settledMilliseconds, 1.0);
  for (const int nodeCount : {500, 2000}) {
    const auto timing = medianTiming(nodeCount, runs);
    if (!timing) {
      std::fprintf(stderr, "web chart: %d nodes did not settle\n", nodeCount);
      return false;
    }
    // The link count depends only on the node count, so a rebuilt graph matches the timed ones.
    // The last column divides settled times, e.g. 900 ms against 300 ms gives 3.0x.
    std::printf("  %6d %8zu %14.1f %14.1f %17.1fx\n", nodeCount, makeGraph(nodeCount).edges.size(),
                timing->appliedMilliseconds, timing->settledMilliseconds,
                timing->settledMilliseconds / baseline->settledMilliseconds);
  }
  return true;
}

}  // namespace mindloom::bench
