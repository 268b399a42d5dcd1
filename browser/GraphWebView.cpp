/*
 * Hosts the chart page for a QML web view. start emits the page to load and sends the graph;
 * pageLoaded probes the library through evaluate and schedules a resend. evaluate wraps each
 * script and files its callback under a fresh request number. QML reports back through
 * scriptFinished, which decodes the result with scriptOutcome and runs the callback once. The
 * screen property feeds setGraph, and print writes each line to stdout and emits it.
 */
#include "browser/GraphWebView.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQuickWebEngineProfile>
#include <QTimer>
#include <cstdio>

#include "browser/ChartPageConsole.h"
#include "browser/ChartRequestInterceptor.h"
#include "browser/EChartsData.h"
#include "browser/KnowledgeBaseDetailViewModel.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using namespace Qt::Literals::StringLiterals;

namespace {

// sendGraph wraps its update in this guard, so a page without updateGraphData logs a console error
// instead of throwing. resendGraph sends an unguarded call, so there a missing function comes back
// as an error through the wrapper.
const QString kUpdatePrefix = u"if (typeof updateGraphData === 'function') { updateGraphData("_s;
const QString kUpdateSuffix = u"); } else { console.error('updateGraphData function not found'); }"_s;
const QString kPageTexts = u":/mindloom/chart-page"_s;
const QString kLibraryFile = u"echarts.min.js"_s;

QString readResource(const QString& path) {
  QFile file(path);
  // The page texts are compiled in; failing to open one is a broken build.
  const bool opened = file.open(QIODevice::ReadOnly);
  // Q_ASSERT_X fires only in debug builds; in release a missing resource just yields an empty
  // string.
  Q_ASSERT_X(opened, "readResource", qPrintable(path));
  return opened ? QString::fromUtf8(file.readAll()) : QString();
}

// Returns nullopt when encoding fails; unlike sendGraph, it prints nothing.
std::optional<QString> encodedGraph(const KnowledgeGraph& graph) {
  const auto json = encodeChartData(makeChartData(graph));
  if (!json) return std::nullopt;
  return platform::qtcore::toQString(*json);
}

}  // namespace

GraphWebView::GraphWebView(QObject* parent)
    : QObject(parent), m_pageConsole(new ChartPageConsole(this)), m_webChannel(new QQmlWebChannel(this)) {
  // The page's console.log lines arrive through this object and are printed with a "JS:" prefix.
  m_webChannel->registerObject(u"consoleLog"_s, m_pageConsole);
  connect(m_pageConsole, &ChartPageConsole::lineReceived, this,
          [this](const QString& line) { print(u"🌐 JS: "_s + line); });
}

GraphWebView::~GraphWebView() = default;

KnowledgeBaseDetailViewModel* GraphWebView::screen() const { return m_screen; }

void GraphWebView::setScreen(KnowledgeBaseDetailViewModel* screen) {
  if (m_screen == screen) return;
  // Dropping every connection from the old screen to this object keeps its graphChanged from still
  // reaching here. m_screen is a QPointer, so it reads null once the screen is destroyed.
  if (m_screen) disconnect(m_screen, nullptr, this, nullptr);
  m_screen = screen;
  if (m_screen) {
    connect(m_screen, &KnowledgeBaseDetailViewModel::graphChanged, this,
            [this] { setGraph(m_screen->graph()); });
    // The current graph is pulled at once, so the chart does not wait for the next change.
    setGraph(m_screen->graph());
  }
  emit screenChanged();
}

QObject* GraphWebView::profile() const { return m_profile; }

void GraphWebView::setProfile(QObject* object) {
  // Any object that is not a QQuickWebEngineProfile casts to null. The interceptor is parented to
  // the profile, which owns it.
  auto* profile = qobject_cast<QQuickWebEngineProfile*>(object);
  Q_ASSERT(profile || !object);  // QML's WebEngineProfile
  if (m_profile == profile) return;
  Q_ASSERT(!m_profile);  // set once, before the page loads
  m_profile = profile;
  if (m_profile) m_profile->setUrlRequestInterceptor(new ChartRequestInterceptor(m_profile));
  emit profileChanged();
}

void GraphWebView::setResourceFolder(const QString& folder) {
  if (m_resourceFolder == folder) return;
  m_resourceFolder = folder;
  emit resourceFolderChanged();
}

// With the default folder this gives "qrc" + ":/mindloom/chart" + "/", which is
// qrc:/mindloom/chart/.
QUrl GraphWebView::baseUrl() const { return QUrl(u"qrc"_s + m_resourceFolder + u'/'); }

QString GraphWebView::logHook() const {
  return readResource(u":/qtwebchannel/qwebchannel.js"_s) + u'\n' +
         readResource(kPageTexts + u"/LogHook.js"_s);
}

void GraphWebView::setGraph(KnowledgeGraph graph) {
  m_graph = std::move(graph);
  // Before start the graph is only stored; start sends whatever is stored by then.
  if (m_started) sendGraph();
}

bool GraphWebView::acceptsNavigation(const QUrl& url) {
  // The page arrives as a data: address with the base address as its own; Chromium itself
  // refuses a page's own navigation to a data: address in the main frame.
  if (url == baseUrl() || url.scheme() == u"data"_s) return true;
  emit navigationRefused(url);
  return false;
}

// ---- Loading the page

void GraphWebView::start() {
  // m_started is set before anything is emitted, so a second call does nothing and setGraph begins
  // sending from here on.
  if (m_started) return;
  m_started = true;
  const QUrl base = baseUrl();
  print(u"🔍 Base URL: "_s + base.toString());
  print(u"🔍 Resource URL: "_s + m_resourceFolder);
  print(u"🔍 Bundle URL: "_s + QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + u'/').toString());
  const QString page = makeChartPage();
  print(u"📄 HTML length: %1 characters"_s.arg(page.size()));
  print(u"📄 Loading HTML with baseURL: "_s + base.toString());
  emit pageLoadRequested(page, base);
  sendGraph();
}

QString GraphWebView::makeChartPage() {
  const QString library = m_resourceFolder + u'/' + kLibraryFile;
  // QFile::exists also works on ":/" resource paths, so the folder may be compiled in. The listing
  // below prints only the entries mentioning echarts or ending in .js.
  if (QFile::exists(library)) {
    print(u"✅ echarts.min.js found at: "_s + library);
    return readResource(kPageTexts + u"/ChartPage.html"_s);
  }
  print(u"⚠️ echarts.min.js not found in bundle"_s);
  print(u"📦 Available bundle resources:"_s);
  print(u"   Resource path: "_s + m_resourceFolder);
  const QStringList entries = QDir(m_resourceFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  for (const QString& entry : entries)
    if (entry.contains(u"echarts"_s) || entry.endsWith(u".js"_s)) print(u"   - "_s + entry);
  return readResource(kPageTexts + u"/ChartErrorPage.html"_s);
}

void GraphWebView::pageLoaded() {
  print(u"✅ WebView finished loading"_s);
  evaluate(u"typeof echarts"_s, [this](const QVariant& result, const QString& error) {
    if (!error.isEmpty()) {
      print(u"❌ Error checking echarts: "_s + error);
      return;
    }
    // A result that is not a string ends the probe silently and schedules no resend.
    if (result.typeId() != QMetaType::QString) return;
    const QString type = result.toString();
    print(u"📊 echarts type: "_s + type);
    if (type == u"undefined"_s) {
      print(u"❌ ECharts library not loaded!"_s);
      return;
    }
    print(u"✅ ECharts library loaded successfully"_s);
    evaluate(u"typeof myChart"_s, [this](const QVariant& chartType, const QString&) {
      if (chartType.typeId() == QMetaType::QString) print(u"📊 myChart type: "_s + chartType.toString());
    });
    // The graph may have changed while the page loaded: the resend takes the current one.
    QTimer::singleShot(kResendDelayMilliseconds, this, &GraphWebView::resendGraph);
  });
}

void GraphWebView::pageLoadFailed(const QString& error, bool provisional) {
  print((provisional ? u"❌ WebView provisional navigation failed: "_s : u"❌ WebView failed to load: "_s) +
        error);
}

// ---- Sending the graph

void GraphWebView::sendGraph() {
  // The chart data is built once here, both to count its nodes and links and to encode it.
  const EChartsData data = makeChartData(m_graph);
  print(u"📊 Preparing graph data: %1 nodes, %2 links"_s.arg(data.nodes.size()).arg(data.links.size()));
  const auto json = encodeChartData(data);
  if (!json) {
    print(u"❌ Failed to encode graph data to JSON"_s);
    return;
  }
  const QString text = platform::qtcore::toQString(*json);
  print(u"📤 Sending data to WebView (length: %1)"_s.arg(text.size()));
  evaluate(kUpdatePrefix + text + kUpdateSuffix, [this](const QVariant&, const QString& error) {
    print(error.isEmpty() ? u"✅ Graph data updated successfully"_s
                          : u"❌ Error updating graph data: "_s + error);
  });
}

void GraphWebView::resendGraph() {
  const auto json = encodedGraph(m_graph);
  if (!json) return;
  evaluate(u"updateGraphData("_s + *json + u");"_s, [this](const QVariant&, const QString& error) {
    print(error.isEmpty() ? u"✅ Delayed graph data sent"_s : u"❌ Error in delayed update: "_s + error);
  });
}

// ---- Scripts and lines

void GraphWebView::evaluate(const QString& script, ScriptDone done) {
  // Request numbers start at 1 and only increase, so each pending callback has its own key until
  // it finishes.
  const int request = ++m_nextRequest;
  m_pendingScripts.emplace(request, std::move(done));
  // The script travels as a JSON string and runs through a global eval, so that a statement
  // (the guarded update) and an expression (a probe) both give their value, and whatever they
  // throw comes back as text.
  const QByteArray quoted = QJsonDocument(QJsonArray{script}).toJson(QJsonDocument::Compact);
  const QString literal = QString::fromUtf8(quoted.mid(1, quoted.size() - 2));
  emit scriptRequested(request, u"(function () { try { return {ok: true, value: (0, eval)("_s + literal +
                                    u")}; } catch (e) { return {ok: false, error: String(e)}; } })()"_s);
}

std::pair<QVariant, QString> GraphWebView::scriptOutcome(const QVariant& answer) {
  // From QML the page's object arrives as a script value.
  const QVariant result =
      answer.metaType() == QMetaType::fromType<QJSValue>() ? answer.value<QJSValue>().toVariant() : answer;
  const QVariantMap outcome = result.toMap();
  if (result.typeId() != QMetaType::QVariantMap || !outcome.contains(u"ok"_s))
    return {QVariant(), u"the script gave no result"_s};
  if (outcome.value(u"ok"_s).toBool()) return {outcome.value(u"value"_s), QString()};
  const QString error = outcome.value(u"error"_s).toString();
  // An error with empty text still counts as a failure, because callers treat an empty error as
  // success.
  return {QVariant(), error.isEmpty() ? u"the script failed"_s : error};
}

void GraphWebView::scriptFinished(int request, const QVariant& result) {
  const auto pending = m_pendingScripts.find(request);
  // An unknown or already finished request is ignored.
  if (pending == m_pendingScripts.end()) return;
  auto done = std::move(pending->second);
  // The entry is erased before done runs, so a repeated report is ignored and done may itself call
  // evaluate.
  m_pendingScripts.erase(pending);
  const auto [value, error] = scriptOutcome(result);
  done(value, error);
}

void GraphWebView::print(const QString& line) {
  // Each line is written as UTF-8 with a newline and flushed at once, so it appears immediately
  // even when stdout is a pipe.
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
  std::fflush(stdout);
  emit linePrinted(line);
}

}  // namespace mindloom
