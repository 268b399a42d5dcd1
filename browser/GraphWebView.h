#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQmlWebChannel>
#include <QQuickWebEngineProfile>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <map>
#include <utility>

#include "model/KnowledgeGraph.h"

namespace mindloom {

class ChartPageConsole;
class KnowledgeBaseDetailViewModel;

// The host of the chart page in a web view (KnowledgeGraphWebView.qml holds the view): it
// builds the page, hands the graph to the page as JSON, probes the chart library once the page
// has loaded and sends the graph again, and prints the page's log lines. Every diagnostic is a
// single line on standard output, also emitted as linePrinted.
//
// The web view itself is QML's; the host drives it through signals (load this page, run this
// script) and hears back through the invokables below. It keeps the view local: the page's
// profile gets a request interceptor that lets only the application's resources through,
// navigation goes nowhere but the page, and the page reaches the host only through the
// "consoleLog" object.
//
// Main thread only.
class GraphWebView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("browser/KnowledgeBaseDetailViewModel.h")
  // The screen whose graph the chart shows, followed as it changes.
  Q_PROPERTY(mindloom::KnowledgeBaseDetailViewModel* screen READ screen WRITE setScreen NOTIFY screenChanged)
  // The page's profile (a QQuickWebEngineProfile); the host installs its request interceptor there.
  Q_PROPERTY(QObject* profile READ profile WRITE setProfile NOTIFY profileChanged)
  // The web channel of the page, on which the host's "consoleLog" object is all there is.
  Q_PROPERTY(QQmlWebChannel* webChannel READ webChannel CONSTANT)
  // The resource folder that holds echarts.min.js, as a Qt resource path; the page's base
  // address is its qrc: URL.
  Q_PROPERTY(QString resourceFolder READ resourceFolder WRITE setResourceFolder NOTIFY resourceFolderChanged)
  Q_PROPERTY(QUrl baseUrl READ baseUrl NOTIFY resourceFolderChanged)
  // The script injected at the start of the page (main frame only): the web channel's client
  // and the hook that forwards console.log to "consoleLog".
  Q_PROPERTY(QString logHook READ logHook CONSTANT)

 public:
  static constexpr const char* kDefaultResourceFolder = ":/mindloom/chart";
  static constexpr int kResendDelayMilliseconds = 100;

  explicit GraphWebView(QObject* parent = nullptr);
  ~GraphWebView() override;

  KnowledgeBaseDetailViewModel* screen() const;
  void setScreen(KnowledgeBaseDetailViewModel* screen);
  QObject* profile() const;
  void setProfile(QObject* profile);
  QQmlWebChannel* webChannel() const { return m_webChannel; }
  QString resourceFolder() const { return m_resourceFolder; }
  void setResourceFolder(const QString& folder);
  QUrl baseUrl() const;
  QString logHook() const;

  const KnowledgeGraph& graph() const { return m_graph; }
  // The graph to show; once started, it goes to the page at once.
  void setGraph(KnowledgeGraph graph);

  // The chart page when the resource folder holds echarts.min.js, else the error page (which
  // says the file is missing); prints which, and what the folder holds.
  QString makeChartPage();
  // Whether the view may follow a navigation to that address: only to the page itself. A
  // refusal is signalled.
  Q_INVOKABLE bool acceptsNavigation(const QUrl& url);

  // Runs a script in the page; `done` gets its value, or the error it threw (then non-empty).
  // The script goes to the page inside a wrapper that catches what it throws, since the web
  // engine itself reports no script error to the host.
  using ScriptDone = std::function<void(const QVariant& value, const QString& error)>;
  void evaluate(const QString& script, ScriptDone done);
  // The wrapper's outcome: {"ok": true, "value": …} or {"ok": false, "error": "…"}. Anything
  // else means the script never ran to the end (the page went away, say), which is an error.
  static std::pair<QVariant, QString> scriptOutcome(const QVariant& result);

  // Called by the view: prints the addresses, asks for the page to load, then sends the graph
  // (which finds no page yet; the resend after the load delivers it).
  Q_INVOKABLE void start();
  Q_INVOKABLE void pageLoaded();
  // A failure before anything of the page arrived (refused, no connection, no such file) is
  // `provisional`; one after the page began to load is not.
  Q_INVOKABLE void pageLoadFailed(const QString& error, bool provisional = false);
  Q_INVOKABLE void scriptFinished(int request, const QVariant& result);

 signals:
  void screenChanged();
  void profileChanged();
  void resourceFolderChanged();
  void pageLoadRequested(const QString& html, const QUrl& baseUrl);
  void scriptRequested(int request, const QString& script);
  void linePrinted(const QString& line);
  void navigationRefused(const QUrl& url);

 private:
  void sendGraph();
  void resendGraph();
  void print(const QString& line);

  QPointer<KnowledgeBaseDetailViewModel> m_screen;
  QPointer<QQuickWebEngineProfile> m_profile;
  QString m_resourceFolder = QString::fromLatin1(kDefaultResourceFolder);
  KnowledgeGraph m_graph;
  bool m_started = false;
  ChartPageConsole* const m_pageConsole;  // child
  QQmlWebChannel* const m_webChannel;     // child
  int m_nextRequest = 0;
  std::map<int, ScriptDone> m_pendingScripts;  // by request
};

}  // namespace mindloom
