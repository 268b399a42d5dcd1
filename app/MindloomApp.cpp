#include "app/MindloomApp.h"

#include <QtQml/qqmlextensionplugin.h>
#include <spdlog/logger.h>

#include <QCoroTask>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <algorithm>
#include <memory>

#include "app/HomeViewModel.h"
#include "app/LocalLLMSettingsViewModel.h"
#include "browser/BrowserServices.h"
#include "browser/GraphQueries.h"
#include "chat/ChatScreenServices.h"
#include "ingest/ImportTaskManager.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/base/Logging.h"
#include "runtime/startup/AppInitializer.h"
#include "runtime/startup/ModelFetchMonitor.h"
#include "storeadapter/SemblantKitManager.h"

Q_IMPORT_QML_PLUGIN(Mindloom_AppPlugin)
Q_IMPORT_QML_PLUGIN(Mindloom_DesktopPlugin)
Q_IMPORT_QML_PLUGIN(Mindloom_BrowserPlugin)
Q_IMPORT_QML_PLUGIN(Mindloom_ChatPlugin)

namespace mindloom {

using namespace Qt::Literals::StringLiterals;

namespace {

// Where the application's QML module lies among the resources (a default from Qt 6.5 on).
const QString kModuleImportPath = u"qrc:/qt/qml"_s;
const QUrl kMainWindow(u"qrc:/qt/qml/Mindloom/App/MainWindow.qml"_s);
const QUrl kSettingsWindow(u"qrc:/qt/qml/Mindloom/App/SettingsWindow.qml"_s);

}  // namespace

void useApplicationStyle() {
  // Fusion draws desktop controls from the application's palette, light or dark. The style
  // can be chosen once, before the first window loads.
  static const bool chosen = [] {
    QQuickStyle::setStyle(u"Fusion"_s);
    return true;
  }();
  (void)chosen;
}

MindloomApp::MindloomApp() : MindloomApp(AppServices::Options{}) {}

MindloomApp::MindloomApp(AppServices::Options options, QObject* parent)
    : QObject(parent),
      m_logger(platform::makeLogger("ziz.mindloom.app", "window")),
      m_services(std::move(options)),
      m_browser(std::make_unique<BrowserServices>(
          m_services.knowledgeBases(), m_services.importTasks(),
          std::make_unique<GraphQueries>(
              m_services.knowledgeBases(), m_services.graphStores(),
              [&vectorStores = m_services.vectorStores()](const KnowledgeBaseMetadata& knowledgeBase) {
                return vectorStores.storageFailure(knowledgeBase);
              }))),
      m_chat(std::make_unique<ChatScreenServices>(m_services.knowledgeBases(), m_services.chatHistory(),
                                                  m_services.chatPipeline(), m_services.searchTool())),
      m_home(std::make_unique<HomeViewModel>(m_services.knowledgeBases(), m_services.chatHistory(),
                                             m_services.appInitializer(), m_browser.get(), m_chat.get(),
                                             &m_services.modelFetches())),
      m_engine(std::make_unique<QQmlApplicationEngine>()) {
  m_engine->addImportPath(kModuleImportPath);
  // A file of the application's own state that could not be read has been moved aside: the
  // user learns where before anything else happens, and the alert stays until closed.
  for (const std::optional<std::string>& notice :
       {m_services.knowledgeBases().loadNotice(), m_services.importTasks().loadNotice()})
    if (notice) m_home->sidebar()->showNotice(QString::fromStdString(*notice));
  connect(m_home.get(), &HomeViewModel::settingsRequested, this, &MindloomApp::showSettingsWindow);
  connect(m_chat.get(), &ChatScreenServices::settingsRequested, this, &MindloomApp::showSettingsWindow);
  connect(qApp, &QCoreApplication::aboutToQuit, this, &MindloomApp::shutDown);
  connect(m_engine.get(), &QQmlApplicationEngine::warnings, this, [this](const QList<QQmlError>& warnings) {
    for (const QQmlError& warning : warnings) m_logger->warn("{}", warning.toString().toStdString());
  });
}

MindloomApp::~MindloomApp() {
  shutDown();
  // The windows go before the view models they bind to.
  delete m_settingsWindow;
  m_engine.reset();
}

bool MindloomApp::start() {
  m_engine->setInitialProperties({{u"home"_s, QVariant::fromValue(m_home.get())}});
  m_engine->load(kMainWindow);
  const QList<QObject*> roots = m_engine->rootObjects();
  m_mainWindow = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.constFirst());
  if (!m_mainWindow) {
    m_logger->error("Cannot load the main window");
    return false;
  }
  connect(m_mainWindow, &QQuickWindow::frameSwapped, this, &MindloomApp::onFirstFrame,
          Qt::SingleShotConnection);
  // Nothing of the desktop's frame is known before it is shown.
  keepWithinScreen(m_mainWindow, QMargins());
  // The settings window alone does not keep the application running.
  connect(m_mainWindow, &QWindow::visibleChanged, this, [](bool visible) {
    if (!visible) QCoreApplication::quit();
  });
  m_mainWindow->show();
  return true;
}

void MindloomApp::onFirstFrame() {
  m_logger->info("Main window shown");
  // Runs beside the window, which is usable at once; the prompt, overlay and alert follow the
  // coordinator's state. Nobody awaits the task.
  QCoro::Task<> initialization = m_services.appInitializer().initialize();
}

QPoint centredWithin(const QRect& over, const QSize& size, const QRect& available) {
  const auto place = [](int centre, int extent, int first, int room) {
    if (extent >= room) return first;
    return std::clamp(centre - extent / 2, first, first + room - extent);
  };
  return {place(over.center().x(), size.width(), available.left(), available.width()),
          place(over.center().y(), size.height(), available.top(), available.height())};
}

QSize fittedWithin(const QSize& size, const QMargins& frame, const QRect& available) {
  return size.boundedTo(available.size().shrunkBy(frame));
}

void MindloomApp::keepWithinScreen(QQuickWindow* window, const QMargins& frame) {
  const QSize designed = window->size(), designedMinimum = window->minimumSize();
  const bool fixed = designedMinimum == window->maximumSize();
  const auto fit = [window, designed, designedMinimum, fixed](const QMargins& frame) {
    const QRect available = window->screen()->availableGeometry();
    const QSize size = fittedWithin(designed, frame, available);
    // A window of fixed size stays fixed, at the size that fits (its upper limit raised first
    // where it grows, so that the limits never cross).
    if (fixed) window->setMaximumSize(size.expandedTo(window->maximumSize()));
    window->setMinimumSize(designedMinimum.boundedTo(size));
    if (fixed) window->setMaximumSize(size);
    if (size != window->size()) window->resize(size);
    const QRect framed(window->framePosition(), size.grownBy(frame));
    if (!available.contains(framed))
      window->setFramePosition(centredWithin(framed, framed.size(), available));
  };
  fit(frame);
  // The desktop frames a window as it first shows it, which moves the window within the frame:
  // fitted once more then, with the frame it has.
  auto framed = std::make_shared<QList<QMetaObject::Connection>>();
  const auto refit = [window, fit, frame, framed] {
    const QMargins actual = window->frameMargins();
    if (actual.isNull()) return;
    for (const QMetaObject::Connection& connection : *framed) disconnect(connection);
    if (actual != frame) fit(actual);
  };
  *framed = {connect(window, &QWindow::xChanged, this, refit),
             connect(window, &QWindow::yChanged, this, refit)};
}

void MindloomApp::showSettingsWindow() {
  if (!m_settingsWindow) {
    m_localLLMSettings = std::make_unique<LocalLLMSettingsViewModel>(
        m_services.deviceDetector(), m_services.modelManager(), m_services.inferenceEngine(),
        m_services.ocrEngine(), m_services.appInitializer(), m_services.modelFetcher());
    QQmlComponent component(m_engine.get(), kSettingsWindow);
    QObject* created = component.createWithInitialProperties(
        {{u"localLLMSettings"_s, QVariant::fromValue(m_localLLMSettings.get())}});
    m_settingsWindow = qobject_cast<QQuickWindow*>(created);
    if (!m_settingsWindow) {
      m_logger->error("Cannot load the settings window: {}", component.errorString().toStdString());
      delete created;
      return;
    }
    QQmlEngine::setObjectOwnership(m_settingsWindow, QQmlEngine::CppOwnership);
    if (m_mainWindow) m_settingsWindow->setScreen(m_mainWindow->screen());
    // Until the desktop has framed it, it is taken to frame it as it framed the main window.
    keepWithinScreen(m_settingsWindow, m_mainWindow ? m_mainWindow->frameMargins() : QMargins());
  }
  // Opened over the main window and whole on its screen; the desktop alone may place it below
  // the screen's edge.
  if (!m_settingsWindow->isVisible() && m_mainWindow) {
    const QMargins frame = m_settingsWindow->frameMargins().isNull() ? m_mainWindow->frameMargins()
                                                                     : m_settingsWindow->frameMargins();
    const QSize frameSize = m_settingsWindow->size().grownBy(frame);
    const QRect available = m_mainWindow->screen()->availableGeometry();
    m_settingsWindow->setScreen(m_mainWindow->screen());
    m_settingsWindow->setFramePosition(centredWithin(m_mainWindow->frameGeometry(), frameSize, available));
  }
  m_settingsWindow->show();
  m_settingsWindow->raise();
  m_settingsWindow->requestActivate();
}

void MindloomApp::shutDown() {
  if (m_settingsWindow) m_settingsWindow->close();
  m_services.shutDown();
}

}  // namespace mindloom
