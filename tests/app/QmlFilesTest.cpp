// Every QML file of the application loads in a real engine without a single warning.
#include <gmock/gmock.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <functional>
#include <map>

#include "app/HomeViewModel.h"
#include "app/LocalLLMSettingsViewModel.h"
#include "app/MindloomApp.h"
#include "browser/BrowserServices.h"
#include "browser/GraphQueries.h"
#include "browser/KnowledgeBaseDetailViewModel.h"
#include "chat/ChatMessageListModel.h"
#include "chat/ChatScreenServices.h"
#include "chat/ChatViewModel.h"
#include "model/ChatHistoryStore.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/QtWarningCollector.h"
#include "tests/fixtures/ScreenLayout.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;

const QString kModuleFolder = u":/qt/qml/Mindloom/App"_s;

// How each file is put on screen: a window of its own, or inside a host window, with the view
// models it requires.
const std::map<QString, QString>& hosts() {
  static const std::map<QString, QString> table = {
      {u"MainWindow.qml"_s, u"MainWindow { home: host.home }"_s},
      {u"SettingsWindow.qml"_s, u"SettingsWindow { localLLMSettings: host.settings }"_s},
      {u"HomeView.qml"_s, u"HomeView { anchors.fill: parent; home: host.home }"_s},
      {u"SidebarView.qml"_s, u"SidebarView { width: 250; height: 600; sidebar: host.home.sidebar }"_s},
      {u"CreateKnowledgeBaseSheet.qml"_s, u"CreateKnowledgeBaseSheet { sidebar: host.home.sidebar }"_s},
      {u"DownloadProgressView.qml"_s,
       u"DownloadProgressView { visible: true; progress: 0.25; status: \"Downloading LLM Model: Tiny (25.0%)\" }"_s},
      {u"SettingsView.qml"_s, u"SettingsView { anchors.fill: parent; localLLMSettings: host.settings }"_s},
      {u"GeneralSettingsView.qml"_s, u"GeneralSettingsView { anchors.fill: parent }"_s},
      {u"LocalLLMSettingsView.qml"_s,
       u"LocalLLMSettingsView { anchors.fill: parent; model: host.settings; shown: true }"_s},
      {u"Card.qml"_s, u"Card { width: 400; symbol: \"gear\"; title: \"Card\"; Label { text: \"Body\" } }"_s},
      {u"InfoRow.qml"_s, u"InfoRow { width: 400; icon: \"cpu\"; title: \"Chip\"; value: \"M1 Pro\" }"_s},
      {u"PlaceholderPage.qml"_s, u"PlaceholderPage { anchors.fill: parent; title: \"Search\" }"_s},
      {u"SmallSpinner.qml"_s, u"SmallSpinner {}"_s},
  };
  return table;
}

class QmlFilesTest : public ::testing::Test {
 protected:
  QmlFilesTest()
      : m_services(m_environment.options()),
        m_browser(m_services.knowledgeBases(), m_services.importTasks(), m_services.fileIngestion(),
                  std::make_unique<GraphQueries>(m_services.knowledgeBases(), m_services.graphStores())),
        m_chat(m_services.knowledgeBases(), m_services.chatHistory(), m_services.chatPipeline(),
               m_services.searchTool()),
        m_home(m_services.knowledgeBases(), m_services.chatHistory(), m_services.appInitializer(), &m_browser,
               &m_chat),
        m_settings(m_services.deviceDetector(), m_services.modelManager(), m_services.inferenceEngine(),
                   m_services.ocrEngine(), m_services.appInitializer()) {
    useApplicationStyle();
  }

  testing::AppTestEnvironment m_environment;
  AppServices m_services;
  BrowserServices m_browser;
  ChatScreenServices m_chat;
  HomeViewModel m_home;
  LocalLLMSettingsViewModel m_settings;
};

TEST_F(QmlFilesTest, EveryFileLoadsWithoutAWarning) {
  const QStringList files = QDir(kModuleFolder).entryList({u"*.qml"_s}, QDir::Files, QDir::Name);
  ASSERT_FALSE(files.isEmpty());
  for (const QString& file : files) {
    SCOPED_TRACE(file.toStdString());
    const auto host = hosts().find(file);
    ASSERT_NE(host, hosts().end()) << "no way to load " << file.toStdString() << " in this test";

    testing::QtWarningCollector collector;
    {
      QQmlApplicationEngine engine;
      engine.addImportPath(u"qrc:/qt/qml"_s);
      const bool isWindow = host->second.contains(u"Window {"_s);
      const QString source =
          u"import QtQuick\nimport QtQuick.Controls\nimport Mindloom.App\n"_s +
          (isWindow
               ? u"QtObject {\n id: host\n property HomeViewModel home\n property LocalLLMSettingsViewModel settings\n property var window: "_s +
                     host->second + u"\n}\n"_s
               : u"ApplicationWindow {\n id: host\n property HomeViewModel home\n property LocalLLMSettingsViewModel settings\n width: 900; height: 600; visible: true\n "_s +
                     host->second + u"\n}\n"_s);
      QQmlComponent component(&engine);
      component.setData(source.toUtf8(), QUrl(u"qrc:/test/Host.qml"_s));
      ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
      std::unique_ptr<QObject> root(component.createWithInitialProperties(
          {{u"home"_s, QVariant::fromValue(&m_home)}, {u"settings"_s, QVariant::fromValue(&m_settings)}}));
      ASSERT_NE(root, nullptr) << component.errorString().toStdString();
      auto* window =
          qobject_cast<QQuickWindow*>(isWindow ? root->property("window").value<QObject*>() : root.get());
      ASSERT_NE(window, nullptr);
      window->show();
      // A frame drawn with the animations ended, where missing icons and binding loops show.
      ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
      EXPECT_FALSE(testing::settledFrame(window).isNull());
      window->close();
      if (isWindow) delete window;
    }
    EXPECT_THAT(collector.warnings(), ::testing::IsEmpty());
  }
}

// The texts a Linux user reads name Linux's programs, not another platform's: the file manager,
// not the Finder.
TEST_F(QmlFilesTest, NoTextNamesAnotherPlatform) {
  const QStringList otherPlatform = {
      u"Finder"_s,    u"MacBook"_s, u"macOS"_s,         u"Mac mini"_s, u"iMac"_s, u"Mac Studio"_s, u"Metal"_s,
      u"Spotlight"_s, u"Apple"_s,   u"Neural Engine"_s, u"iCloud"_s,   u"Cmd+"_s, u"\u2318"_s};
  QStringList modules;
  for (QDirIterator it(u":/qt/qml/Mindloom"_s, {u"*.qml"_s}, QDir::Files, QDirIterator::Subdirectories);
       it.hasNext();) {
    QFile file(it.next());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    if (const QString module = QFileInfo(file).dir().dirName(); !modules.contains(module)) modules << module;
    int lineNumber = 0;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
      ++lineNumber;
      if (line.trimmed().startsWith(u"//"_s) || !line.contains(u'"')) continue;
      for (const QString& name : otherPlatform)
        EXPECT_FALSE(line.contains(name))
            << file.fileName().toStdString() << ":" << lineNumber << ": " << line.trimmed().toStdString();
    }
  }
  // The screens of all three modules are bundled in the application, and all were read.
  EXPECT_THAT(modules, ::testing::IsSupersetOf({u"App"_s, u"Chat"_s, u"Browser"_s}));
}

// The router in the window: a screen is rebuilt only when the view model's key changes, and a
// screen that stays follows its arguments.
TEST_F(QmlFilesTest, TheDetailAreaBuildsAFreshScreenOnlyForANewIdentity) {
  // A screen that fails to load or reload what it shows says so here.
  testing::QtWarningCollector collector;
  QQmlApplicationEngine engine;
  engine.addImportPath(u"qrc:/qt/qml"_s);
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport QtQuick.Controls\nimport Mindloom.App\n"
      "ApplicationWindow { id: host; property HomeViewModel home; width: 900; height: 600; visible: true\n"
      "  HomeView { anchors.fill: parent; home: host.home } }",
      QUrl(u"qrc:/test/Router.qml"_s));
  std::unique_ptr<QObject> root(
      component.createWithInitialProperties({{u"home"_s, QVariant::fromValue(&m_home)}}));
  ASSERT_NE(root, nullptr) << component.errorString().toStdString();
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QQuickItem* loader = nullptr;
  std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* item) -> QQuickItem* {
    if (item->objectName() == u"detailScreen"_s) return item;
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* found = find(child)) return found;
    return nullptr;
  };
  loader = find(window->contentItem());
  ASSERT_NE(loader, nullptr);
  auto screen = [&] { return loader->property("item").value<QObject*>(); };
  auto title = [&] { return screen()->property("title").toString(); };

  ChatSession* first = m_services.chatHistory().insert(
      std::make_unique<ChatSession>(Uuid::random(), "First", std::vector<Uuid>{}));
  ChatSession* second = m_services.chatHistory().insert(
      std::make_unique<ChatSession>(Uuid::random(), "Second", std::vector<Uuid>{}));
  first->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "user", "Why do cats purr?"));
  second->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "user", "Do dogs dream?"));
  second->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "assistant", "Most likely."));
  // The chat screen's own model: the conversation it shows.
  auto shownChat = [&] { return screen()->property("chat").value<ChatViewModel*>(); };
  const QObject* newChat = screen();
  EXPECT_EQ(title(), "New Chat");
  m_home.setNavigationMode(NavigationMode::newChat());
  EXPECT_NE(screen(), newChat);  // another new chat: a fresh screen

  m_home.setNavigationMode({NavigationMode::ChatSession{first->id()}});
  const QObject* storedChat = screen();
  EXPECT_EQ(title(), "First");
  ASSERT_NE(shownChat(), nullptr) << "the chat screen, not its placeholder";
  EXPECT_EQ(shownChat()->currentSessionId().toString(QUuid::WithoutBraces).toUpper().toStdString(),
            first->id().toString());
  EXPECT_EQ(shownChat()->messages()->rowCount(), 1);
  m_home.setNavigationMode({NavigationMode::ChatSession{second->id()}});
  EXPECT_EQ(screen(), storedChat);  // the same screen, reloaded with the other chat
  EXPECT_EQ(title(), "Second");
  EXPECT_EQ(shownChat()->currentSessionId().toString(QUuid::WithoutBraces).toUpper().toStdString(),
            second->id().toString());
  EXPECT_EQ(shownChat()->messages()->rowCount(), 2);

  const KnowledgeBaseMetadata papers{Uuid::random(), "Papers", currentTimestamp(), std::nullopt, 768};
  m_home.setNavigationMode({NavigationMode::KnowledgeBase{papers}});
  EXPECT_NE(screen(), storedChat);
  const QObject* knowledgeBase = screen();
  // The knowledge-base screen is the browser's, told which knowledge base it shows.
  const auto* detail = knowledgeBase->findChild<KnowledgeBaseDetailViewModel*>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->knowledgeBaseId().toStdString(), papers.id.toString());
  KnowledgeBaseMetadata renamed = papers;
  renamed.name = "Papers, renamed";
  m_home.setNavigationMode({NavigationMode::KnowledgeBase{renamed}});
  EXPECT_EQ(screen(), knowledgeBase);
  EXPECT_EQ(title(), "Papers, renamed");
  EXPECT_THAT(collector.warnings(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace mindloom
