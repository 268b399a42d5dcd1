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
        m_browser(m_services.knowledgeBases(), m_services.importTasks(),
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

// Names of another platform's programs, hardware and wording, which a Linux user must not read.
const QStringList& otherPlatformNames() {
  static const QStringList names = {
      u"Finder"_s, u"MacBook"_s, u"macOS"_s, u"Mac mini"_s, u"iMac"_s, u"Mac Studio"_s, u"Metal"_s,
      u"Spotlight"_s, u"Apple"_s, u"Neural Engine"_s, u"iCloud"_s, u"Cmd+"_s, u"\u2318"_s, u"Xcode"_s,
      u"Bundle Resources"_s,
      // The other platform's text for an error that has no description of its own.
      u"The operation couldn\u2019t be completed"_s, u"The operation couldn't be completed"_s};
  return names;
}

// The contents of the string literals of a line of C++, up to a comment.
QStringList cppStringLiterals(const QString& line) {
  QStringList literals;
  QString current;
  bool inString = false;
  for (qsizetype i = 0; i < line.size(); ++i) {
    const QChar c = line[i];
    if (inString) {
      if (c == u'\\' && i + 1 < line.size()) {
        current += line[++i];
      } else if (c == u'"') {
        literals << current;
        current.clear();
        inString = false;
      } else {
        current += c;
      }
    } else if (c == u'"') {
      inString = true;
    } else if (c == u'\'') {
      // A character literal, '"' among them.
      const qsizetype end = line.indexOf(u'\'', i + (line.mid(i + 1, 1) == u"\\"_s ? 3 : 2));
      if (end < 0) break;
      i = end;
    } else if (c == u'/' && line.mid(i + 1, 1) == u"/"_s) {
      break;
    }
  }
  return literals;
}

// Each (file:line, text) of `text` that names another platform.
std::vector<std::string> otherPlatformTexts(const QString& fileName, const QString& text,
                                            const std::function<QStringList(const QString&)>& textsOfLine) {
  std::vector<std::string> found;
  int lineNumber = 0;
  for (const QString& line : text.split(u'\n')) {
    ++lineNumber;
    for (const QString& shown : textsOfLine(line))
      for (const QString& name : otherPlatformNames())
        if (shown.contains(name))
          found.push_back(fileName.toStdString() + ":" + std::to_string(lineNumber) + ": " +
                          line.trimmed().toStdString());
  }
  return found;
}

QString contentsOf(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return QString::fromUtf8(file.readAll());
}

// The texts a Linux user reads name Linux's programs, not another platform's: the file manager,
// not the Finder; the installed application, not Xcode's bundle.
TEST_F(QmlFilesTest, NoTextNamesAnotherPlatform) {
  std::vector<std::string> found;
  QStringList modules;
  for (QDirIterator it(u":/qt/qml/Mindloom"_s, {u"*.qml"_s}, QDir::Files, QDirIterator::Subdirectories);
       it.hasNext();) {
    const QString path = it.next();
    if (const QString module = QFileInfo(path).dir().dirName(); !modules.contains(module)) modules << module;
    const auto inQml = otherPlatformTexts(path, contentsOf(path), [](const QString& line) {
      return line.trimmed().startsWith(u"//"_s) || !line.contains(u'"') ? QStringList() : QStringList{line};
    });
    found.insert(found.end(), inQml.begin(), inQml.end());
  }
  // The screens of all three modules are bundled in the application, and all were read.
  EXPECT_THAT(modules, ::testing::IsSupersetOf({u"App"_s, u"Chat"_s, u"Browser"_s}));

  // The chart's own pages, whole; the third-party chart script is not ours to word.
  const QString sources = QString::fromUtf8(MINDLOOM_SOURCE_DIR);
  int chartPages = 0;
  for (QDirIterator it(sources + u"/browser/chart"_s, {u"*.html"_s, u"*.js"_s}, QDir::Files); it.hasNext();) {
    const QString path = it.next();
    if (QFileInfo(path).fileName().startsWith(u"echarts"_s)) continue;
    ++chartPages;
    const auto inPage = otherPlatformTexts(path, contentsOf(path), [](const QString& line) {
      return line.trimmed().startsWith(u"//"_s) ? QStringList() : QStringList{line};
    });
    found.insert(found.end(), inPage.begin(), inPage.end());
  }
  EXPECT_GE(chartPages, 2);

  // The string literals of the C++ that makes screen texts: view models, services' messages and
  // errors. Device detection reads the machine's own names (an Apple chip's, a Mac's model),
  // which are facts of the hardware under Linux, not wording.
  const QStringList deviceFacts = {u"runtime/device/DeviceCapability.cpp"_s,
                                   u"runtime/device/DeviceDetector.cpp"_s, u"runtime/device/SystemInfo.cpp"_s,
                                   u"runtime/device/DeviceDetectionError.h"_s};
  int cppFiles = 0;
  for (const QString& folder : {u"app"_s, u"browser"_s, u"chat"_s, u"extract"_s, u"ingest"_s, u"model"_s,
                                u"runtime"_s, u"storeadapter"_s}) {
    for (QDirIterator it(sources + u'/' + folder, {u"*.cpp"_s, u"*.h"_s}, QDir::Files,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
      const QString path = it.next();
      if (deviceFacts.contains(QDir(sources).relativeFilePath(path))) continue;
      ++cppFiles;
      const auto inCpp = otherPlatformTexts(path, contentsOf(path), cppStringLiterals);
      found.insert(found.end(), inCpp.begin(), inCpp.end());
    }
  }
  EXPECT_GT(cppFiles, 100);
  EXPECT_THAT(found, ::testing::IsEmpty());
}

TEST(PlatformTextScanTest, ReadsTheStringLiteralsOfALineUpToItsComment) {
  EXPECT_THAT(cppStringLiterals(uR"(f("one", 'x', '"', "two \"quoted\"") // "comment")"_s),
              ::testing::ElementsAre(u"one"_s, u"two \"quoted\""_s));
  EXPECT_THAT(cppStringLiterals(u"  // \"only a comment\""_s), ::testing::IsEmpty());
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
  // Its messages are read off the main thread.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shownChat()->isLoadingSession(); }));
  EXPECT_EQ(shownChat()->currentSessionId().toString(QUuid::WithoutBraces).toUpper().toStdString(),
            first->id().toString());
  EXPECT_EQ(shownChat()->messages()->rowCount(), 1);
  m_home.setNavigationMode({NavigationMode::ChatSession{second->id()}});
  EXPECT_EQ(screen(), storedChat);  // the same screen, reloaded with the other chat
  EXPECT_EQ(title(), "Second");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shownChat()->isLoadingSession(); }));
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
