// The chart host's own rules, without a web engine: what the page may post and how it prints,
// where the view may go, and which page it loads.
#include "browser/GraphWebView.h"

#include <gmock/gmock.h>

#include <QJsonArray>
#include <QJsonObject>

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

TEST(GraphWebViewTest, SendsTheGraphOnlyOnceStartedAndSaysWhenItCannotEncodeIt) {
  GraphWebView host;
  QStringList scripts;
  QObject::connect(&host, &GraphWebView::scriptRequested,
                   [&](int, const QString& script) { scripts << script; });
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

}  // namespace
}  // namespace mindloom
