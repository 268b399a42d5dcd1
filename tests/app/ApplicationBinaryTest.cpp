// The application binary as the desktop starts and closes it: on the display of xvfb-run,
// against the loopback hub, in folders of its own.
#include <gmock/gmock.h>
#include <xcb/xcb.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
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

TEST(ApplicationBinaryTest, StartsIntoItsWindowAndQuitsCleanlyWhenTheWindowIsClosed) {
  Display display;
  ASSERT_TRUE(display.isOpen()) << "needs a display: run under xvfb-run";
  testing::TemporaryFolder home;
  testing::TemporaryFolder servedModel;
  testing::writeTinyChatModel(servedModel.path());
  testing::FixtureHub hub;
  hub.addRepository("mlx-community/Meta-Llama-3.1-8B-Instruct-4bit",
                    testing::repositoryFiles(servedModel.path()));

  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  const QString root = QString::fromStdString(home.path().string());
  environment.insert(u"HOME"_s, root);
  environment.insert(u"XDG_DATA_HOME"_s, root + u"/data"_s);
  environment.insert(u"XDG_CACHE_HOME"_s, root + u"/cache"_s);
  environment.insert(u"XDG_CONFIG_HOME"_s, root + u"/config"_s);
  environment.insert(u"MINDLOOM_HUB_ENDPOINT"_s, QString::fromStdString(hub.endpoint()));
  environment.insert(u"SPDLOG_LEVEL"_s, u"info"_s);
  environment.remove(u"QT_QPA_PLATFORM"_s);
  QProcess application;
  application.setProcessEnvironment(environment);
  application.setProcessChannelMode(QProcess::MergedChannels);
  application.start(QStringLiteral(MINDLOOM_APP_BINARY), {});
  ASSERT_TRUE(application.waitForStarted());

  QString output;
  auto waitForOutput = [&](const QString& text) {
    return QTest::qWaitFor(
        [&] {
          application.waitForReadyRead(50);
          output += QString::fromUtf8(application.readAll());
          return output.contains(text);
        },
        30'000);
  };
  // The first frame, then the prompt of a first launch; meanwhile the window is mapped.
  ASSERT_TRUE(waitForOutput(u"Main window shown"_s)) << output.toStdString();
  ASSERT_TRUE(waitForOutput(u"Showing download prompt to user"_s)) << output.toStdString();
  std::optional<xcb_window_t> window;
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return (window = display.windowOf(application.processId())).has_value(); }));

  display.requestClose(*window);
  ASSERT_TRUE(application.waitForFinished(30'000)) << output.toStdString();
  output += QString::fromUtf8(application.readAll());
  EXPECT_EQ(application.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(application.exitCode(), 0);
  // Quitting answered the open prompt as a refusal, and nothing was fetched.
  EXPECT_THAT(output.toStdString(), HasSubstr("Download is required to use the app. Please start download."));
  EXPECT_TRUE(hub.requests().empty());
  // The windows loaded without a QML warning.
  EXPECT_THAT(output.toStdString(), Not(HasSubstr("qrc:/")));
}

}  // namespace
}  // namespace mindloom
