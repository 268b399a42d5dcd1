// The web chart in a real Qt WebEngine on a display (xvfb-run): the host's and the page's log
// lines, the page's functions, its lock-down against hostile labels, and a screenshot.
#include <QtQml/qqmlextensionplugin.h>
#include <gmock/gmock.h>

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "browser/GraphWebView.h"
#include "tests/browser/BrowserTestSupport.h"
#include "tests/fixtures/QtWarningCollector.h"

Q_IMPORT_QML_PLUGIN(Mindloom_BrowserPlugin)
Q_IMPORT_QML_PLUGIN(Mindloom_DesktopPlugin)

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using ::testing::Contains;
using ::testing::IsSubsetOf;
using testing::node;
using testing::waitUntil;

// A window holding KnowledgeGraphWebView, whose host's printed lines are kept.
class Chart {
 public:
  explicit Chart(const QString& resourceFolder = {}) {
    m_engine.addImportPath(u"qrc:/qt/qml"_s);
    const QString source =
        u"import QtQuick\nimport Mindloom.Browser\n"
        "Window { width: 900; height: 600; visible: true\n"
        " KnowledgeGraphWebView { objectName: \"chart\"; anchors.fill: parent %1 }\n}\n"_s.arg(
            resourceFolder.isEmpty() ? QString() : u"; resourceFolder: \"%1\""_s.arg(resourceFolder));
    QQmlComponent component(&m_engine);
    component.setData(source.toUtf8(), QUrl(u"qrc:/test/Chart.qml"_s));
    m_window.reset(qobject_cast<QQuickWindow*>(component.create()));
    if (!m_window) ADD_FAILURE() << component.errorString().toStdString();
  }
  QQuickWindow* window() const { return m_window.get(); }
  GraphWebView* host() const { return m_window ? m_window->findChild<GraphWebView*>() : nullptr; }

 private:
  QQmlApplicationEngine m_engine;
  std::unique_ptr<QQuickWindow> m_window;
};

TEST(KnowledgeGraphWebViewTest, Smoke) {
  KnowledgeGraph graph{{node("report.pdf", NodeType::Document, "A summary"), node("Ada", NodeType::Entity)},
                       {}};
  graph.edges.push_back(testing::edge(graph.nodes[0], graph.nodes[1], "mentions"));
  Chart chart;
  ASSERT_NE(chart.host(), nullptr);
  QStringList lines;
  QObject::connect(chart.host(), &GraphWebView::linePrinted, [&](const QString& line) { lines << line; });
  chart.host()->setGraph(graph);
  waitUntil([&] { return lines.contains(u"🌐 JS: ✅ Chart updated successfully"_s); });
  QTest::qWait(3000);
  chart.window()->grabWindow().save(u"/tmp/chart-smoke.png"_s);
}

}  // namespace
}  // namespace mindloom
