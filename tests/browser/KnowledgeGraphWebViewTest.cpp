// The web chart in a real Qt WebEngine on a display (xvfb-run): the host's and the page's log
// lines, the page's functions, its lock-down against hostile labels, and a screenshot of a
// 500-node chart on the knowledge-base screen in <build>/screenshots/.
#include <QtQml/qqmlextensionplugin.h>
#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "browser/GraphWebView.h"
#include "browser/KnowledgeBaseDetailViewModel.h"
#include "tests/browser/BrowserTestSupport.h"
#include "tests/fixtures/QtWarningCollector.h"
#include "tests/fixtures/ScreenLayout.h"

Q_IMPORT_QML_PLUGIN(Mindloom_BrowserPlugin)
Q_IMPORT_QML_PLUGIN(Mindloom_DesktopPlugin)

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::node;
using ::testing::Not;
using testing::waitUntil;

// Warnings that are not the chart's QML: Qt WebEngine 6.4 says the first kind once, when QML
// first imports it, about its own types; the second is the page's error console, which the
// engine relays (an update that finds no page yet writes it there, as designed).
QStringList warningsOf(const testing::QtWarningCollector& collector) {
  QStringList warnings = collector.warnings();
  warnings.removeIf([](const QString& warning) {
    return warning.endsWith(
               u"is neither a QObject, nor default- and copy-constructible. You should not use it as a QML type."_s) ||
           warning == u"updateGraphData function not found"_s;
  });
  return warnings;
}

// Everything a host prints from the moment it is followed.
class PrintedLines {
 public:
  void follow(GraphWebView* host) {
    QObject::connect(host, &GraphWebView::linePrinted, host,
                     [this](const QString& line) { m_lines << line; });
  }
  const QStringList& all() const { return m_lines; }
  bool contains(const QString& line) const { return m_lines.contains(line); }
  // The host's own lines, or the page's (without their "🌐 JS: " lead).
  QStringList hostLines() const {
    QStringList lines;
    for (const QString& line : m_lines)
      if (!line.startsWith(kPage)) lines << line;
    return lines;
  }
  QStringList pageLines() const {
    QStringList lines;
    for (const QString& line : m_lines)
      if (line.startsWith(kPage)) lines << line.mid(kPage.size());
    return lines;
  }
  void clear() { m_lines.clear(); }
  void waitFor(const QString& line, int milliseconds = 20'000) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return contains(line); }, milliseconds))
        << "never printed: " << line.toStdString() << "\nprinted:\n"
        << m_lines.join(u'\n').toStdString();
  }

 private:
  inline static const QString kPage = u"🌐 JS: "_s;
  QStringList m_lines;
};

// Runs a script in the host's page and gives its result.
QVariant evaluate(GraphWebView* host, const QString& script) {
  std::optional<QVariant> result;
  host->evaluate(script, [&](const QVariant& value, const QString& error) {
    EXPECT_EQ(error, QString()) << script.toStdString();
    result = value;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 20'000)) << script.toStdString();
  return result.value_or(QVariant());
}

// Runs a script that must throw in the host's page and gives what it threw.
QString evaluationError(GraphWebView* host, const QString& script) {
  std::optional<QString> thrown;
  host->evaluate(script, [&](const QVariant&, const QString& error) { thrown = error; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return thrown.has_value(); }, 20'000)) << script.toStdString();
  return thrown.value_or(QString());
}

// A window that holds KnowledgeGraphWebView alone, its host followed from before it starts.
class Chart {
 public:
  explicit Chart(const QString& resourceFolder = {}) {
    m_engine.addImportPath(u"qrc:/qt/qml"_s);
    const QString folder =
        resourceFolder.isEmpty() ? QString() : u"; resourceFolder: \"%1\""_s.arg(resourceFolder);
    const QString source =
        u"import QtQuick\nimport Mindloom.Browser\nWindow { width: 900; height: 600; visible: true\n"
        " KnowledgeGraphWebView { anchors.fill: parent%1 }\n}\n"_s.arg(folder);
    QQmlComponent component(&m_engine);
    component.setData(source.toUtf8(), QUrl(u"qrc:/test/Chart.qml"_s));
    m_window.reset(qobject_cast<QQuickWindow*>(component.beginCreate(m_engine.rootContext())));
    if (!m_window) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    m_host = m_window->findChild<GraphWebView*>();
    if (m_host) lines.follow(m_host);
    component.completeCreate();
  }

  GraphWebView* host() const { return m_host; }
  // Waits for the page's chart to show the data last sent.
  void waitUntilReady() {
    lines.waitFor(u"✅ Delayed graph data sent"_s);
    lines.waitFor(u"🌐 JS: ✅ Chart updated successfully"_s);
  }

  PrintedLines lines;

 private:
  QQmlApplicationEngine m_engine;
  std::unique_ptr<QQuickWindow> m_window;
  GraphWebView* m_host = nullptr;
};

KnowledgeGraph smallGraph() {
  KnowledgeGraph graph{{node("report.pdf", NodeType::Document, "A summary"), node("Ada", NodeType::Entity)},
                       {}};
  graph.edges.push_back(testing::edge(graph.nodes[0], graph.nodes[1], "mentions"));
  return graph;
}

TEST(KnowledgeGraphWebViewTest, PrintsTheDesignedLinesFromLoadToTheDelayedSend) {
  testing::QtWarningCollector collector;
  Chart chart;
  ASSERT_NE(chart.host(), nullptr);
  // A graph that arrives while the page loads: the first send finds no page, the resend after
  // the load delivers it.
  chart.host()->setGraph(smallGraph());
  chart.waitUntilReady();

  const QString bundle = QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + u'/').toString();
  const QStringList expectedHost = {
      u"🔍 Base URL: qrc:/mindloom/chart/"_s,
      u"🔍 Resource URL: :/mindloom/chart"_s,
      u"🔍 Bundle URL: "_s + bundle,
      u"✅ echarts.min.js found at: :/mindloom/chart/echarts.min.js"_s,
      u"📄 HTML length: %1 characters"_s.arg(GraphWebView().makeChartPage().size()),
      u"📄 Loading HTML with baseURL: qrc:/mindloom/chart/"_s,
      u"📊 Preparing graph data: 0 nodes, 0 links"_s,
      u"📤 Sending data to WebView (length: 140)"_s,
      u"📊 Preparing graph data: 2 nodes, 1 links"_s,
      u"📤 Sending data to WebView (length: 513)"_s,
      u"✅ Graph data updated successfully"_s,
      u"✅ Graph data updated successfully"_s,
      u"✅ WebView finished loading"_s,
      u"📊 echarts type: object"_s,
      u"✅ ECharts library loaded successfully"_s,
      u"📊 myChart type: object"_s,
      u"✅ Delayed graph data sent"_s,
  };
  EXPECT_THAT(chart.lines.hostLines(), ElementsAreArray(expectedHost));
  // Only the first argument of a log call reaches the host ("📦 Container element:").
  EXPECT_THAT(chart.lines.pageLines(), ElementsAreArray({
                                           u"📊 Script starting..."_s,
                                           u"✅ ECharts loaded, version: 5.6.0"_s,
                                           u"📦 Container element:"_s,
                                           u"✅ Chart initialized"_s,
                                           u"✅ Initial option set"_s,
                                           u"✅ Script completed"_s,
                                           u"📥 updateGraphData called"_s,
                                           u"📊 Updating graph with 2 nodes, 1 links"_s,
                                           u"✅ Categories set: 2"_s,
                                           u"✅ Data assigned to option"_s,
                                           u"✅ Chart updated successfully"_s,
                                       }));
  EXPECT_EQ(evaluate(chart.host(), u"JSON.stringify(option.series[0].data.map(n => n.name))"_s).toString(),
            u"[\"report.pdf\",\"Ada\"]"_s);

  // Every later graph goes to the page at once.
  chart.lines.clear();
  chart.host()->setGraph(KnowledgeGraph{});
  chart.lines.waitFor(u"✅ Graph data updated successfully"_s);
  EXPECT_THAT(chart.lines.pageLines(), Contains(u"⚠️ No nodes to display"_s));
  EXPECT_THAT(chart.lines.pageLines(), Contains(u"✅ Chart updated successfully"_s));
  EXPECT_THAT(warningsOf(collector), IsEmpty());
}

TEST(KnowledgeGraphWebViewTest, ShowsTheErrorPageWhenTheChartScriptIsMissing) {
  // The page texts' folder holds a script, but not the chart's.
  Chart chart(u":/mindloom/chart-page"_s);
  ASSERT_NE(chart.host(), nullptr);
  chart.lines.waitFor(u"❌ ECharts library not loaded!"_s);

  EXPECT_THAT(chart.lines.hostLines(), ::testing::IsSupersetOf({
                                           u"⚠️ echarts.min.js not found in bundle"_s,
                                           u"📦 Available bundle resources:"_s,
                                           u"   Resource path: :/mindloom/chart-page"_s,
                                           u"   - LogHook.js"_s,
                                           u"✅ WebView finished loading"_s,
                                           u"📊 echarts type: undefined"_s,
                                       }));
  EXPECT_EQ(evaluate(chart.host(), u"document.querySelector('.error').textContent"_s).toString(),
            u"⚠️ echarts.min.js not found"_s);
  // Where the script is looked for, as the user can check it: inside the application.
  EXPECT_EQ(evaluate(chart.host(), u"document.getElementById('scriptPath').textContent"_s).toString(),
            u"qrc:/mindloom/chart-page/echarts.min.js"_s);
  EXPECT_THAT(chart.lines.hostLines(), Not(Contains(u"✅ Delayed graph data sent"_s)));
  EXPECT_THAT(chart.lines.hostLines(), Not(Contains(u"✅ ECharts library loaded successfully"_s)));

  // What a script throws in the page comes back to the host as its error, statement or
  // expression alike; the unguarded call of the resend throws on this page.
  EXPECT_EQ(evaluationError(chart.host(), u"updateGraphData({nodes: []});"_s),
            u"ReferenceError: updateGraphData is not defined"_s);
  EXPECT_EQ(evaluationError(chart.host(), u"if (true) { throw new Error('stop'); }"_s), u"Error: stop"_s);
  EXPECT_EQ(evaluate(chart.host(), u"var x = 1; x + 1"_s).toInt(), 2);
}

TEST(KnowledgeGraphWebViewTest, ReportsAChartScriptThatDoesNotLoadInThePage) {
  // This echarts.min.js throws instead of defining the library, before the page's error handler
  // is installed: only the page's own error is reported.
  Chart chart(u":/test/broken-chart"_s);
  ASSERT_NE(chart.host(), nullptr);
  chart.lines.waitFor(u"❌ ECharts library not loaded!"_s);
  EXPECT_THAT(chart.lines.pageLines(), ElementsAreArray({
                                           u"📊 Script starting..."_s,
                                           u"❌ ECharts not loaded!"_s,
                                           u"❌ JS Error: Uncaught Error: ECharts not loaded"_s,
                                       }));
  EXPECT_EQ(evaluate(chart.host(), u"document.body.innerText.trim()"_s).toString(),
            u"ECharts library not loaded. Please ensure echarts.min.js is in the bundle resources.\n"
            "Error: Uncaught Error: ECharts not loaded"_s);

  // updateGraphData exists, but the chart it would update was never made.
  chart.lines.clear();
  chart.host()->setGraph(smallGraph());
  ASSERT_TRUE(QTest::qWaitFor([&] { return chart.lines.pageLines().size() == 3; }, 20'000))
      << chart.lines.all().join(u'\n').toStdString();
  EXPECT_EQ(chart.lines.pageLines()[1], u"📊 Updating graph with 2 nodes, 1 links"_s);
  EXPECT_TRUE(chart.lines.pageLines()[2].startsWith(u"❌ Error updating chart: "_s));
}

TEST(KnowledgeGraphWebViewTest, PageFunctionsPlaceTooltipsAndApplyData) {
  Chart chart;
  ASSERT_NE(chart.host(), nullptr);
  chart.host()->setGraph(smallGraph());
  chart.waitUntilReady();

  struct Position {
    const char* name;
    const char* call;  // point, content size, view size
    const char* placed;
  };
  const Position positions[] = {
      {"above and right of the pointer", "[100, 200], [50, 30], [900, 600]", "[110,160]"},
      {"left of it near the right edge", "[880, 200], [50, 30], [900, 600]", "[820,160]"},
      {"below it near the top", "[100, 10], [50, 30], [900, 600]", "[110,20]"},
      {"inside the chart when no side has room", "[30, 5], [100, 30], [120, 40]", "[0,10]"},
  };
  for (const Position& c : positions) {
    SCOPED_TRACE(c.name);
    const QString script =
        u"(function (p, c, v) { return JSON.stringify(option.tooltip.position(p, null, null, null, "
        "{ contentSize: c, viewSize: v })); })(%1)"_s.arg(QString::fromUtf8(c.call));
    EXPECT_EQ(evaluate(chart.host(), script).toString(), QString::fromUtf8(c.placed));
  }

  struct Tooltip {
    const char* name;
    const char* params;
    QString html;
  };
  const Tooltip tooltips[] = {
      {"a node with a summary", "{dataType: 'node', data: {name: 'Ada', value: 'A mathematician'}}",
       u"<div style=\"max-width: 300px; word-wrap: break-word; white-space: normal;\">"
       "<div style=\"font-weight: bold; margin-bottom: 4px; word-break: break-all;\">Ada</div>"
       "<div style=\"font-size: 12px; color: #ccc; word-wrap: break-word;\">A mathematician</div></div>"_s},
      {"a node without one, its name escaped",
       "{dataType: 'node', data: {name: `<b>\"Tom\" & 'Jerry'</b>`, value: ''}}",
       u"<div style=\"max-width: 300px; word-wrap: break-word; white-space: normal;\">"
       "<div style=\"font-weight: bold; margin-bottom: 4px; word-break: break-all;\">"
       "&lt;b&gt;&quot;Tom&quot; &amp; &#39;Jerry&#39;&lt;/b&gt;</div></div>"_s},
      {"a relation", "{dataType: 'edge', data: {value: '<i>cites</i>'}}",
       u"<div style=\"max-width: 200px; word-wrap: break-word;\"><strong>Relation:</strong> "
       "&lt;i&gt;cites&lt;/i&gt;</div>"_s},
      {"an empty relation", "{dataType: 'edge', data: {value: ''}}",
       u"<div style=\"max-width: 200px; word-wrap: break-word;\"><strong>Relation:</strong> Connection</div>"_s},
      {"anything else", "{componentType: 'legend'}", u""_s},
  };
  for (const Tooltip& c : tooltips) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        evaluate(chart.host(), u"option.tooltip.formatter(%1)"_s.arg(QString::fromUtf8(c.params))).toString(),
        c.html);
  }

  struct Update {
    const char* name;
    QString payload;
    QString logged;  // the page's last line
    QString state;   // nodes, links, categories and repulsion afterwards
  };
  const auto nodes = [](int count) {
    return u"Array.from({length: %1}, (_, i) => ({id: 'n' + i, name: 'n' + i, category: 1}))"_s.arg(count);
  };
  const QString twoCategories = u"[{name: 'Document'}, {name: 'Entity'}]"_s;
  const Update updates[] = {
      {"500 nodes keep the strong repulsion",
       u"{nodes: %1, links: [], categories: %2}"_s.arg(nodes(500), twoCategories),
       u"✅ Chart updated successfully"_s, u"[500,0,2,200]"_s},
      {"501 nodes weaken it", u"{nodes: %1, links: [], categories: %2}"_s.arg(nodes(501), twoCategories),
       u"✅ Chart updated successfully"_s, u"[501,0,2,50]"_s},
      {"no categories keeps the last ones",
       u"{nodes: %1, links: [{source: 'n0', target: 'n1', value: ''}]}"_s.arg(nodes(2)),
       u"✅ Chart updated successfully"_s, u"[2,1,2,200]"_s},
      {"null changes nothing", u"null"_s, u"❌ Invalid data received!"_s, u"[2,1,2,200]"_s},
      {"a payload without nodes changes nothing", u"{links: []}"_s, u"❌ Invalid data received!"_s,
       u"[2,1,2,200]"_s},
      {"no nodes empties the chart", u"{nodes: [], links: [], categories: []}"_s,
       u"✅ Chart updated successfully"_s, u"[0,0,0,200]"_s},
  };
  for (const Update& c : updates) {
    SCOPED_TRACE(c.name);
    chart.lines.clear();
    evaluate(chart.host(), u"updateGraphData(%1)"_s.arg(c.payload));
    chart.lines.waitFor(u"🌐 JS: "_s + c.logged);
    EXPECT_EQ(evaluate(chart.host(),
                       u"(function (s) { return JSON.stringify([s.data.length, s.links.length, "
                       "s.categories.length, s.force.repulsion]); })(option.series[0])"_s)
                  .toString(),
              c.state);
  }
}

TEST(KnowledgeGraphWebViewTest, HostileLabelsShowAsTextAndRunNothing) {
  const std::string hostile = "<img src=x onerror=alert(1)>";
  const std::string logs = "<img src=x onerror=\"console.log('ran')\"><script>console.log('ran')</script>";
  KnowledgeGraph graph{{node(hostile, NodeType::Entity, logs), node(logs, NodeType::Document)}, {}};
  graph.edges.push_back(testing::edge(graph.nodes[1], graph.nodes[0], logs));
  Chart chart;
  ASSERT_NE(chart.host(), nullptr);
  chart.host()->setGraph(graph);
  chart.waitUntilReady();
  evaluate(chart.host(), u"window.alert = function () { console.log('alert ran'); }"_s);

  const QString showNodeTip =
      u"myChart.dispatchAction({type: 'showTip', seriesIndex: 0, dataIndex: 0}); "
      "[...document.querySelectorAll('div')].find(d => d.style.zIndex === '9999999').textContent"_s;
  EXPECT_EQ(evaluate(chart.host(), showNodeTip).toString(), QString::fromStdString(hostile + logs));
  // No element was made from the texts, so no handler of theirs can run.
  EXPECT_EQ(evaluate(chart.host(), u"document.querySelectorAll('img').length"_s).toInt(), 0);
  EXPECT_EQ(evaluate(chart.host(), u"document.scripts.length"_s).toInt(), 2);  // the library's and the page's
  EXPECT_THAT(chart.lines.pageLines(), Not(Contains(u"ran"_s)));
  EXPECT_THAT(chart.lines.pageLines(), Not(Contains(u"alert ran"_s)));
}

TEST(KnowledgeGraphWebViewTest, ThePageReachesNothingOutsideTheApplication) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  {  // The server takes connections: a request that left the view would show here.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(probe.waitForConnected(10'000));
    ASSERT_TRUE(server.waitForNewConnection(10'000));
    delete server.nextPendingConnection();
  }
  Chart chart;
  ASSERT_NE(chart.host(), nullptr);
  chart.host()->setGraph(smallGraph());
  chart.waitUntilReady();

  const QString address = u"http://127.0.0.1:%1/"_s.arg(server.serverPort());
  const QString attempts =
      u"(function (address) {"
      " const image = new Image(); image.onerror = () => console.log('image refused'); image.src = address + "
      "'image';"
      " const script = document.createElement('script'); script.onerror = () => console.log('script "
      "refused');"
      " script.src = address + 'script'; document.head.appendChild(script);"
      " let request = 'sent';"
      " try { const xhr = new XMLHttpRequest(); xhr.open('GET', address + 'xhr', false); xhr.send(); }"
      " catch (error) { request = error.name; }"
      " const opened = window.open(address + 'window');"
      // A resource the view would load, but not the page: only the navigation guard stops it.
      " location.href = 'qrc:/mindloom/chart/NOTICE';"
      " return JSON.stringify({request: request, opened: opened === null}); })('%1')"_s.arg(address);
  QSignalSpy refusals(chart.host(), &GraphWebView::navigationRefused);
  EXPECT_EQ(evaluate(chart.host(), attempts).toString(), u"{\"request\":\"NetworkError\",\"opened\":true}"_s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !refusals.isEmpty(); }, 20'000));
  EXPECT_EQ(refusals.at(0).at(0).toUrl(), QUrl(u"qrc:/mindloom/chart/NOTICE"_s));
  chart.lines.waitFor(u"🌐 JS: image refused"_s);
  chart.lines.waitFor(u"🌐 JS: script refused"_s);

  EXPECT_EQ(evaluate(chart.host(), u"typeof updateGraphData"_s).toString(), u"function"_s)
      << "the page was left";
  EXPECT_FALSE(server.hasPendingConnections());
}

TEST(KnowledgeGraphWebViewTest, DrawsAFiveHundredNodeGraphInTheKnowledgeBaseScreensTwoDMode) {
  testing::BrowserEnvironment environment;
  const KnowledgeBaseMetadata kb = environment.createKnowledgeBase("Five hundred");
  // 100 documents and 400 entities, each entity found in a document and every third one related
  // to the next; 50 chunks inside documents, which the chart never sees.
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  for (int index = 0; index < 100; ++index)
    nodes.push_back(node("Report " + std::to_string(index) + ".pdf", NodeType::Document, "A summary"));
  for (int index = 0; index < 400; ++index)
    nodes.push_back(node("Entity " + std::to_string(index), NodeType::Entity));
  for (int index = 0; index < 50; ++index) nodes.push_back(node("chunk", NodeType::Chunk));
  for (int index = 0; index < 400; ++index) {
    edges.push_back(testing::edge(nodes[index % 100], nodes[100 + index], "mentions"));
    if (index % 3 == 0)
      edges.push_back(testing::edge(nodes[100 + index], nodes[100 + (index + 1) % 400], "related to"));
  }
  for (int index = 0; index < 50; ++index)
    edges.push_back(testing::edge(nodes[index], nodes[500 + index], "contains"));
  testing::write(environment.store(kb), nodes, edges);

  testing::QtWarningCollector collector;
  QQmlApplicationEngine engine;
  engine.addImportPath(u"qrc:/qt/qml"_s);
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport QtQuick.Controls\nimport Mindloom.Browser\n"
      "ApplicationWindow { id: host; width: 1200; height: 800; visible: true\n"
      " required property BrowserServices services\n required property string knowledgeBaseId\n"
      " KnowledgeBaseDetailView { anchors.fill: parent; services: host.services; knowledgeBaseId: "
      "host.knowledgeBaseId } }",
      QUrl(u"qrc:/test/Screen.qml"_s));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.createWithInitialProperties(
      {{u"services"_s, QVariant::fromValue(&environment.services())},
       {u"knowledgeBaseId"_s, QString::fromStdString(kb.id.toString())}})));
  ASSERT_NE(window, nullptr) << component.errorString().toStdString();
  auto* screen = window->findChild<KnowledgeBaseDetailViewModel*>();
  ASSERT_NE(screen, nullptr);
  ASSERT_NO_FATAL_FAILURE(waitUntil([&] { return screen->nodeCount() == 500; }));

  screen->setViewMode(KnowledgeBaseDetailViewModel::ViewMode::TwoD);
  GraphWebView* host = nullptr;
  ASSERT_NO_FATAL_FAILURE(waitUntil([&] { return (host = window->findChild<GraphWebView*>()) != nullptr; }));
  PrintedLines lines;
  lines.follow(host);
  lines.waitFor(u"✅ Delayed graph data sent"_s);
  lines.waitFor(u"🌐 JS: 📊 Updating graph with 500 nodes, 534 links"_s);
  lines.waitFor(u"🌐 JS: ✅ Chart updated successfully"_s);
  QQuickItem* webView = testing::findItem(window.get(), u"chartWebView"_s);
  ASSERT_NE(webView, nullptr);
  // The force layout runs for a few hundred steps after the data arrives and after each resize;
  // the chart is looked at once it has its view's size and the layout has stopped.
  const auto settle = [&] {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return evaluate(host, u"myChart.getWidth() + 'x' + myChart.getHeight()"_s).toString() ==
                     u"%1x%2"_s.arg(qRound(webView->width())).arg(qRound(webView->height())) &&
                 evaluate(host, u"myChart._chartsViews[0]._layouting === false"_s).toBool();
        },
        120'000));
  };
  // Every node's name is drawn beside its circle, as the series' label sets it, wherever names
  // crowd each other; nothing of the chart hides or moves one.
  const QString drawnNames =
      uR"(
    (function () {
      const names = new Set(myChart.getZr().storage.getDisplayList(true)
          .filter(e => e.type === 'tspan' && e.parent && e.parent.__hostTarget && e.style.text)
          .map(e => e.style.text));
      return names.size;
    })())"_s;
  EXPECT_EQ(evaluate(host, u"JSON.stringify(option.series[0].label)"_s).toString(),
            u"{\"show\":true,\"position\":\"right\",\"formatter\":\"{b}\"}"_s);
  EXPECT_EQ(evaluate(host, u"'labelLayout' in option.series[0]"_s).toBool(), false);

  const QString folder = QStringLiteral(MINDLOOM_SCREENSHOT_FOLDER);
  QDir().mkpath(folder);
  for (const QSize size : testing::kScreenshotSizes) {
    SCOPED_TRACE(size.width());
    ASSERT_NO_FATAL_FAILURE(testing::resizeWindow(window.get(), size));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(evaluate(host, drawnNames).toInt(), 500);
    testing::shootScreens(window.get(), folder, u"web-chart-500-nodes"_s, std::span(&size, 1));
  }
  EXPECT_THAT(warningsOf(collector), IsEmpty());
}

}  // namespace
}  // namespace mindloom
