// The application binary as the desktop starts and closes it: on the display of xvfb-run,
// against the loopback hub, in folders of its own.
#include <gmock/gmock.h>
#include <xcb/xcb.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tests/fixtures/FixtureHub.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/TinyChatModelFixture.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using ::testing::HasSubstr;
using ::testing::Not;

// The X server, as a window manager sees it: finds a client's top-level window by its
// process id and asks it to close through WM_DELETE_WINDOW, as a title bar's close button does.
class Display {
 public:
  Display() : m_connection(xcb_connect(nullptr, nullptr)) {}
  ~Display() { xcb_disconnect(m_connection); }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  bool isOpen() const { return xcb_connection_has_error(m_connection) == 0; }

  std::optional<xcb_window_t> windowOf(qint64 pid) {
    const xcb_atom_t pidAtom = atom("_NET_WM_PID");
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, root), nullptr);
    if (!tree) return std::nullopt;
    std::optional<xcb_window_t> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      xcb_get_property_reply_t* property = xcb_get_property_reply(
          m_connection, xcb_get_property(m_connection, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1),
          nullptr);
      if (property && xcb_get_property_value_length(property) == 4 &&
          *static_cast<const std::uint32_t*>(xcb_get_property_value(property)) == pid) {
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr);
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) found = children[i];
        std::free(attributes);
      }
      std::free(property);
    }
    std::free(tree);
    return found;
  }

  void requestClose(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(m_connection);
  }

 private:
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }

  xcb_connection_t* const m_connection;
};

// The application binary of a first launch, in folders of its own, against a loopback hub.
class LaunchedApplication {
 public:
  LaunchedApplication() {
    testing::writeTinyChatModel(m_servedModel.path());
    m_hub.addRepository("mlx-community/Meta-Llama-3.1-8B-Instruct-4bit",
                        testing::repositoryFiles(m_servedModel.path()));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString root = QString::fromStdString(m_home.path().string());
    environment.insert(u"HOME"_s, root);
    environment.insert(u"XDG_DATA_HOME"_s, root + u"/data"_s);
    environment.insert(u"XDG_CACHE_HOME"_s, root + u"/cache"_s);
    environment.insert(u"XDG_CONFIG_HOME"_s, root + u"/config"_s);
    environment.insert(u"MINDLOOM_HUB_ENDPOINT"_s, QString::fromStdString(m_hub.endpoint()));
    environment.insert(u"SPDLOG_LEVEL"_s, u"info"_s);
    environment.remove(u"QT_QPA_PLATFORM"_s);
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(QStringLiteral(MINDLOOM_APP_BINARY), {});
  }

  QProcess& process() { return m_process; }
  testing::FixtureHub& hub() { return m_hub; }
  // Everything it has written so far.
  std::string output() {
    m_output += QString::fromUtf8(m_process.readAll());
    return m_output.toStdString();
  }
  bool waitForOutput(const QString& text) {
    return QTest::qWaitFor(
        [&] {
          m_process.waitForReadyRead(50);
          m_output += QString::fromUtf8(m_process.readAll());
          return m_output.contains(text);
        },
        30'000);
  }
  // Up to the prompt of a first launch: its main window is shown and its event loop runs.
  void waitForPrompt() {
    ASSERT_TRUE(m_process.waitForStarted());
    ASSERT_TRUE(waitForOutput(u"Main window shown"_s)) << output();
    ASSERT_TRUE(waitForOutput(u"Showing download prompt to user"_s)) << output();
  }
  // Ended through the application's own quit: a clean exit, the open prompt answered as a
  // refusal, nothing fetched, and no QML warning.
  void expectQuitCleanly() {
    ASSERT_TRUE(m_process.waitForFinished(30'000)) << output();
    const std::string all = output();
    EXPECT_EQ(m_process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_process.exitCode(), 0);
    EXPECT_THAT(all, HasSubstr("Download is required to use the app. Please start download."));
    EXPECT_TRUE(m_hub.requests().empty());
    EXPECT_THAT(all, Not(HasSubstr("qrc:/")));
  }

 private:
  testing::TemporaryFolder m_home;
  testing::TemporaryFolder m_servedModel;
  testing::FixtureHub m_hub;
  QProcess m_process;
  QString m_output;
};

TEST(ApplicationBinaryTest, StartsIntoItsWindowAndQuitsCleanlyWhenTheWindowIsClosed) {
  Display display;
  ASSERT_TRUE(display.isOpen()) << "needs a display: run under xvfb-run";
  LaunchedApplication application;
  application.waitForPrompt();
  std::optional<xcb_window_t> window;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (window = display.windowOf(application.process().processId())).has_value(); }));

  display.requestClose(*window);
  application.expectQuitCleanly();
}

// A logout, a shutdown or Ctrl+C in a terminal quits as closing the window does.
TEST(ApplicationBinaryTest, QuitsCleanlyOnTheSignalsOfALogoutAShutdownAndATerminal) {
  Display display;
  ASSERT_TRUE(display.isOpen()) << "needs a display: run under xvfb-run";
  for (const auto& [signal, name] : {std::pair{SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}}) {
    SCOPED_TRACE(name);
    LaunchedApplication application;
    application.waitForPrompt();
    ASSERT_EQ(::kill(static_cast<pid_t>(application.process().processId()), signal), 0);
    application.expectQuitCleanly();
    EXPECT_THAT(application.output(),
                HasSubstr(std::string("Quitting on signal ") + std::to_string(signal) + " (" + name + ")"));
  }
}

}  // namespace
}  // namespace mindloom
