// The chart host's own rules, without a web engine: what the page may post and how it prints,
// where the view may go, and which page it loads.
#include "browser/GraphWebView.h"

#include <gmock/gmock.h>

#include <QJSEngine>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "browser/ChartPageConsole.h"
#include "browser/ChartRequestInterceptor.h"
#include "tests/browser/BrowserTestSupport.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The object the page reaches as "consoleLog".
ChartPageConsole* pageConsole(GraphWebView& host) {
  return qobject_cast<ChartPageConsole*>(
      static_cast<QWebChannel*>(host.webChannel())->registeredObjects().value(u"consoleLog"_s));
}

QStringList printedLines(GraphWebView& host, const std::function<void()>& action) {
  QStringList lines;
  const auto connection =
      QObject::connect(&host, &GraphWebView::linePrinted, [&](const QString& line) { lines << line; });
  action();
  QObject::disconnect(connection);
  return lines;
}

TEST(GraphWebViewTest, PrintsPagePostsOnlyWhenTheyAreTextAndAsOneLine) {
  struct Case {
    const char* name;
    QJsonValue body;
    QStringList printed;
  };
  const Case cases[] = {
      {"a log line", u"✅ Chart initialized"_s, {u"🌐 JS: ✅ Chart initialized"_s}},
      {"line breaks", u"one\ntwo\r\nthree"_s, {u"🌐 JS: onetwothree"_s}},
      {"a terminal escape sequence",
       u"\x1b[2J\x1b]0;title\x07"
       "cleared"_s,
       {u"🌐 JS: [2J]0;titlecleared"_s}},
      {"C1 controls and DEL", u"a\u0085b\u009bc\u007fd"_s, {u"🌐 JS: abcd"_s}},
      {"an empty line", u""_s, {u"🌐 JS: "_s}},
      {"a number", QJsonValue(42), {}},
      {"a boolean", QJsonValue(true), {}},
      {"null", QJsonValue(QJsonValue::Null), {}},
      {"an object", QJsonObject{{u"text"_s, u"hi"_s}}, {}},
      {"an array", QJsonArray{u"hi"_s}, {}},
  };
  GraphWebView host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printedLines(host, [&] { pageConsole(host)->postMessage(c.body); }), c.printed);
  }
}

TEST(GraphWebViewTest, FollowsNoNavigationButItsOwnPageAndLoadsOnlyTheApplicationsResources) {
  using Info = QWebEngineUrlRequestInfo;
  GraphWebView host;
  ASSERT_EQ(host.baseUrl(), QUrl(u"qrc:/mindloom/chart/"_s));
  struct Case {
    QString url;
    Info::ResourceType type;
    bool navigates;
    bool loads;
  };
  const Case cases[] = {
      {u"qrc:/mindloom/chart/"_s, Info::ResourceTypeMainFrame, true, true},
      {u"data:text/html;charset=UTF-8,%3Chtml%3E"_s, Info::ResourceTypeMainFrame, true, true},
      {u"data:text/html;charset=UTF-8,%3Chtml%3E"_s, Info::ResourceTypeSubFrame, true, false},
      {u"data:image/png;base64,AAAA"_s, Info::ResourceTypeImage, true, false},
      {u"qrc:/mindloom/chart/echarts.min.js"_s, Info::ResourceTypeScript, false, true},
      {u"qrc:/mindloom/chart/x"_s, Info::ResourceTypeImage, false, true},
      {u"https://example.com/"_s, Info::ResourceTypeMainFrame, false, false},
      {u"https://example.com/a.png"_s, Info::ResourceTypeImage, false, false},
      {u"http://127.0.0.1:8080/x"_s, Info::ResourceTypeXhr, false, false},
      {u"file:///etc/passwd"_s, Info::ResourceTypeSubFrame, false, false},
      {u"ws://example.com/socket"_s, Info::ResourceTypeWebSocket, false, false},
      {u"javascript:alert(1)"_s, Info::ResourceTypeMainFrame, false, false},
      {u"blob:qrc:/abc"_s, Info::ResourceTypeSubFrame, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    EXPECT_EQ(host.acceptsNavigation(QUrl(c.url)), c.navigates);
    EXPECT_EQ(ChartRequestInterceptor::allows(QUrl(c.url), c.type), c.loads);
  }
}

TEST(GraphWebViewTest, LoadsTheChartPageWhenTheScriptIsThereAndTheErrorPageWhenNot) {
  GraphWebView host;
  QString page;
  EXPECT_THAT(printedLines(host, [&] { page = host.makeChartPage(); }),
              ElementsAre(u"✅ echarts.min.js found at: :/mindloom/chart/echarts.min.js"_s));
  EXPECT_TRUE(page.startsWith(u"<!DOCTYPE html>"_s));
  EXPECT_TRUE(page.contains(u"<script src=\"echarts.min.js\"></script>"_s));
  EXPECT_TRUE(page.contains(u"function updateGraphData(data)"_s));

  // The folder of the page texts has a script, but not the chart's.
  host.setResourceFolder(u":/mindloom/chart-page"_s);
  EXPECT_EQ(host.baseUrl(), QUrl(u"qrc:/mindloom/chart-page/"_s));
  EXPECT_THAT(printedLines(host, [&] { page = host.makeChartPage(); }),
              ElementsAre(u"⚠️ echarts.min.js not found in bundle"_s, u"📦 Available bundle resources:"_s,
                          u"   Resource path: :/mindloom/chart-page"_s, u"   - LogHook.js"_s));
  EXPECT_TRUE(page.contains(u"<div class=\"error\">⚠️ echarts.min.js not found</div>"_s));
  EXPECT_FALSE(page.contains(u"echarts.min.js\"></script>"_s));
}

// The script inside the wrapper that catches what it throws, where it travels as a JSON string.
QString wrappedScript(const QString& sent) {
  const QString opening = u"(0, eval)("_s;
  const qsizetype start = sent.indexOf(opening) + opening.size();
  const qsizetype end = sent.lastIndexOf(u")}; } catch (e)"_s);
  if (start < opening.size() || end < start) return {};
  const QJsonDocument array = QJsonDocument::fromJson((u'[' + sent.mid(start, end - start) + u']').toUtf8());
  return array.array().at(0).toString();
}

TEST(GraphWebViewTest, SendsTheGraphOnlyOnceStartedAndSaysWhenItCannotEncodeIt) {
  GraphWebView host;
  QStringList scripts;
  QObject::connect(&host, &GraphWebView::scriptRequested,
                   [&](int, const QString& script) { scripts << wrappedScript(script); });
  const GraphNode ada = testing::node("Ada", NodeType::Entity);
  EXPECT_THAT(printedLines(host, [&] { host.setGraph(KnowledgeGraph{{ada}, {}}); }), IsEmpty());
  EXPECT_THAT(scripts, IsEmpty());

  const QStringList started = printedLines(host, [&] { host.start(); });
  ASSERT_EQ(scripts.size(), 1);
  EXPECT_TRUE(scripts[0].startsWith(u"if (typeof updateGraphData === 'function') { updateGraphData({"_s));
  EXPECT_TRUE(scripts[0].endsWith(u"}); } else { console.error('updateGraphData function not found'); }"_s));
  EXPECT_THAT(started, ::testing::Contains(u"📊 Preparing graph data: 1 nodes, 0 links"_s));

  const QStringList sent = printedLines(host, [&] {
    host.setGraph(KnowledgeGraph{{testing::node("caf\xe9", NodeType::Entity)}, {}});
  });
  EXPECT_THAT(sent, ElementsAre(u"📊 Preparing graph data: 1 nodes, 0 links"_s,
                                u"❌ Failed to encode graph data to JSON"_s));
  EXPECT_EQ(scripts.size(), 1);
}

// Each step prints its error line when the page says it failed, and never its success line then.
TEST(GraphWebViewTest, EachStepPrintsItsErrorAndNoSuccessWhenThePageFails) {
  const QVariantMap thrown = {{u"ok"_s, false}, {u"error"_s, u"TypeError: x is null"_s}};
  const auto returned = [](const QVariant& value) {
    return QVariantMap{{u"ok"_s, true}, {u"value"_s, value}};
  };
  struct Case {
    const char* name;
    std::vector<QVariant> results;  // the page's answers to the scripts, in the order asked
    QStringList printed;            // the lines after the load, or after the start for "update"
    bool afterLoad;
  };
  const Case cases[] = {
      {"the update throws", {thrown}, {u"❌ Error updating graph data: TypeError: x is null"_s}, false},
      {"the update never finishes",
       {QVariant()},
       {u"❌ Error updating graph data: the script gave no result"_s},
       false},
      {"the update succeeds", {returned(QVariant())}, {u"✅ Graph data updated successfully"_s}, false},
      {"the probe throws",
       {thrown},
       {u"✅ WebView finished loading"_s, u"❌ Error checking echarts: TypeError: x is null"_s},
       true},
      {"the delayed update throws",
       {returned(u"object"_s), returned(u"object"_s), thrown},
       {u"✅ WebView finished loading"_s, u"📊 echarts type: object"_s,
        u"✅ ECharts library loaded successfully"_s, u"📊 myChart type: object"_s,
        u"❌ Error in delayed update: TypeError: x is null"_s},
       true},
      {"the chart probe's error is ignored",
       {returned(u"object"_s), thrown, returned(QVariant())},
       {u"✅ WebView finished loading"_s, u"📊 echarts type: object"_s,
        u"✅ ECharts library loaded successfully"_s, u"✅ Delayed graph data sent"_s},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphWebView host;
    std::vector<int> requests;
    QObject::connect(&host, &GraphWebView::scriptRequested,
                     [&](int request, const QString&) { requests.push_back(request); });
    printedLines(host, [&] { host.start(); });
    ASSERT_EQ(requests.size(), 1u);
    QStringList lines;
    const auto connection =
        QObject::connect(&host, &GraphWebView::linePrinted, [&](const QString& line) { lines << line; });
    std::size_t answered = 0;
    if (c.afterLoad) {
      host.scriptFinished(requests[0], returned(QVariant()));
      lines.clear();
      answered = 1;
      host.pageLoaded();
    }
    for (const QVariant& result : c.results) {
      // The delayed update is asked for a tenth of a second after the probe.
      if (answered >= requests.size()) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return answered < requests.size(); }, 5'000));
      }
      host.scriptFinished(requests[answered++], result);
    }
    QObject::disconnect(connection);
    EXPECT_EQ(lines, c.printed);
  }
}

// The web view hands its answers over from QML, where the page's object is a script value.
TEST(GraphWebViewTest, ReadsTheOutcomeAsTheWebViewHandsItOver) {
  QJSEngine engine;
  const auto outcome = [&](const char* script) {
    return GraphWebView::scriptOutcome(QVariant::fromValue(engine.evaluate(QString::fromUtf8(script))));
  };
  EXPECT_EQ(outcome("({ok: true, value: 'object'})"), std::make_pair(QVariant(u"object"_s), QString()));
  EXPECT_EQ(outcome("({ok: false, error: 'ReferenceError: x'})").second, u"ReferenceError: x"_s);
  EXPECT_EQ(outcome("undefined").second, u"the script gave no result"_s);
  EXPECT_EQ(outcome("({value: 1})").second, u"the script gave no result"_s);
}

TEST(GraphWebViewTest, SaysWhetherTheNavigationFailedBeforeThePageArrived) {
  GraphWebView host;
  EXPECT_THAT(printedLines(host, [&] { host.pageLoadFailed(u"net::ERR_BLOCKED_BY_CLIENT"_s, true); }),
              ElementsAre(u"❌ WebView provisional navigation failed: net::ERR_BLOCKED_BY_CLIENT"_s));
  EXPECT_THAT(printedLines(host, [&] { host.pageLoadFailed(u"HTTP 500"_s, false); }),
              ElementsAre(u"❌ WebView failed to load: HTTP 500"_s));
}

}  // namespace
}  // namespace mindloom
