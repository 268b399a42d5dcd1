// Revealing a file: the freedesktop.org file-manager call on a private bus of the test's own,
// and the folder opened in its place when no file manager answers.
#include "platform/desktop/FileReveal.h"

#include <gmock/gmock.h>

#include <QDBusContext>
#include <QDesktopServices>
#include <QProcess>
#include <QTest>
#include <fstream>
#include <optional>

#include "platform/desktop/FileRevealNotice.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::platform::desktop {
namespace {

using namespace Qt::Literals::StringLiterals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A dbus-daemon of the test's own, listening in a temporary folder, with no activatable
// services: it sees only the services the test registers, whatever the machine has installed.
class PrivateBus {
 public:
  PrivateBus() {
    const auto config = m_folder / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << m_folder.path().string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>";
    m_daemon.start(u"dbus-daemon"_s, {u"--config-file="_s + QString::fromStdString(config.string()),
                                      u"--nofork"_s, u"--print-address=1"_s});
    if (m_daemon.waitForStarted() && m_daemon.waitForReadyRead(10'000))
      m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
  }
  ~PrivateBus() {
    for (const QString& name : m_connections) QDBusConnection::disconnectFromBus(name);
    m_daemon.terminate();
    m_daemon.waitForFinished();
  }
  bool isRunning() const { return !m_address.isEmpty(); }
  QDBusConnection connect(const QString& name) {
    m_connections << name;
    return QDBusConnection::connectToBus(m_address, name);
  }

 private:
  testing::TemporaryFolder m_folder;
  QProcess m_daemon;
  QString m_address;
  QStringList m_connections;
};

// The file manager's side of the call; records what it was asked, or answers with an error.
class FakeFileManager : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  bool failing = false;
  std::vector<std::pair<QStringList, QString>> calls;

 public slots:
  void ShowItems(const QStringList& uris, const QString& startupId) {
    if (failing) {
      sendErrorReply(QDBusError::AccessDenied, u"not now"_s);
      return;
    }
    calls.emplace_back(uris, startupId);
  }
};

// Stands in for the desktop's opener of file links.
class OpenedFolders : public QObject {
  Q_OBJECT

 public:
  OpenedFolders() { QDesktopServices::setUrlHandler(u"file"_s, this, "open"); }
  ~OpenedFolders() override { QDesktopServices::unsetUrlHandler(u"file"_s); }
  std::vector<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

RevealOutcome await(QFuture<RevealOutcome> future) {
  EXPECT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, 30'000));
  return future.result();
}

TEST(FileRevealTest, AsksTheFileManagerAndOpensTheFolderWhenNoneAnswers) {
  PrivateBus bus;
  ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start (scripts/setup installs it)";
  QDBusConnection service = bus.connect(u"file-manager"_s);
  QDBusConnection client = bus.connect(u"client"_s);
  FakeFileManager fileManager;
  // The file manager owns its name only for the cases that need it.
  const auto withFileManager = [&](bool failing) {
    fileManager.failing = failing;
    EXPECT_TRUE(service.registerObject(u"/org/freedesktop/FileManager1"_s, &fileManager,
                                       QDBusConnection::ExportAllSlots));
    EXPECT_TRUE(service.registerService(u"org.freedesktop.FileManager1"_s));
  };
  const auto withoutFileManager = [&] {
    service.unregisterService(u"org.freedesktop.FileManager1"_s);
    service.unregisterObject(u"/org/freedesktop/FileManager1"_s);
  };

  struct Case {
    const char* name;
    std::function<void()> arrange;
    QString path;
    QDBusConnection bus;
    RevealOutcome outcome;
    QStringList askedFor;  // what the file manager was asked to show
    std::vector<QUrl> openedFolders;
    bool folderOpener = true;  // else nothing opens folders (offscreen, the desktop has no opener)
    QString notice;            // what the user is told
  };
  const QString report = u"/home/user/Reports 2024/q3 #1.pdf"_s;  // need not exist
  const QUrl reportFolder = QUrl::fromLocalFile(u"/home/user/Reports 2024"_s);
  const Case cases[] = {
      {"a file manager answers",
       [&] { withFileManager(false); },
       report,
       client,
       RevealOutcome::FileManager,
       {u"file:///home/user/Reports%202024/q3%20%231.pdf"_s},
       {},
       true,
       {}},
      {"the file manager answers with an error",
       [&] { withFileManager(true); },
       report,
       client,
       RevealOutcome::Folder,
       {},
       {reportFolder},
       true,
       {}},
      {"no file manager on the bus",
       withoutFileManager,
       report,
       client,
       RevealOutcome::Folder,
       {},
       {reportFolder},
       true,
       {}},
      {"no bus at all",
       withoutFileManager,
       report,
       QDBusConnection(u"never-connected"_s),
       RevealOutcome::Folder,
       {},
       {reportFolder},
       true,
       {}},
      {"a relative path",
       [&] { withFileManager(false); },
       u"Reports/q3.pdf"_s,
       client,
       RevealOutcome::NotShown,
       {},
       {},
       true,
       {}},
      {"an empty path",
       [&] { withFileManager(false); },
       QString(),
       client,
       RevealOutcome::NotShown,
       {},
       {},
       true,
       {}},
      // This did nothing visible: the opener's complaint went to standard error alone.
      {"no file manager and nothing opens the folder",
       withoutFileManager,
       report,
       client,
       RevealOutcome::NotShown,
       {},
       {},
       false,
       u"\u201Cq3 #1.pdf\u201D could not be shown: no file manager answered, and no application could open "
       u"the "
       "folder /home/user/Reports 2024."_s},
      {"a file manager that fails and nothing opens the folder",
       [&] { withFileManager(true); },
       report,
       client,
       RevealOutcome::NotShown,
       {},
       {},
       false,
       u"\u201Cq3 #1.pdf\u201D could not be shown: no file manager answered, and no application could open "
       u"the "
       "folder /home/user/Reports 2024."_s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    withoutFileManager();
    c.arrange();
    fileManager.calls.clear();
    FileRevealNotice::instance()->dismiss();
    std::optional<OpenedFolders> folders;
    if (c.folderOpener) folders.emplace();
    EXPECT_EQ(await(revealFile(c.path, c.bus)), c.outcome);
    EXPECT_EQ(FileRevealNotice::instance()->message(), c.notice);
    QStringList askedFor;
    for (const auto& [uris, startupId] : fileManager.calls) {
      askedFor << uris;
      EXPECT_EQ(startupId, QString());
    }
    EXPECT_EQ(askedFor, c.askedFor);
    EXPECT_EQ(folders ? folders->urls : std::vector<QUrl>{}, c.openedFolders);
  }
}

}  // namespace
}  // namespace mindloom::platform::desktop

#include "FileRevealTest.moc"
