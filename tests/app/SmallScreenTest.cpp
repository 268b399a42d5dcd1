// The application's windows on a small screen (900 × 600, run on a display of that size, see
// CMakeLists.txt) under a window manager that frames them with a title bar and borders, as a
// desktop does: each opens whole within the screen's free area, its frame included, and what
// stands at the foot of the main window stays in view. Screenshots go to
// <build>/screenshots/<palette>/.
#include <gmock/gmock.h>

#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>

#include "app/HomeViewModel.h"
#include "app/MindloomApp.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/QuickItems.h"
#include "tests/fixtures/ScreenLayout.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using testing::AppTestEnvironment;
using testing::waitForItem;

class SmallScreenTest : public ::testing::Test {
 protected:
  SmallScreenTest() : m_screenshots(testing::screenshotFolder(QStringLiteral(MINDLOOM_SCREENSHOT_FOLDER))) {
    useApplicationStyle();
  }
  ~SmallScreenTest() override {
    m_windowManager.terminate();
    m_windowManager.waitForFinished();
  }

  // Starts the window manager and returns once it frames a window.
  void startWindowManager() {
    const QString openbox = QStandardPaths::findExecutable(u"openbox"_s);
    ASSERT_FALSE(openbox.isEmpty()) << "openbox is missing (scripts/setup installs it)";
    m_windowManager.start(openbox, {u"--sm-disable"_s});
    ASSERT_TRUE(m_windowManager.waitForStarted());
    QWindow probe;
    probe.resize(100, 100);
    probe.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !probe.frameMargins().isNull(); }, 60'000));
  }

  // Whether `window` is framed by the window manager and lies whole, frame included, within the
  // screen's free area.
  static bool framedWithinScreen(const QWindow* window) {
    return window->isExposed() && !window->frameMargins().isNull() &&
           window->screen()->availableGeometry().contains(window->frameGeometry());
  }
  static std::string describe(const QWindow* window) {
    const QRect frame = window->frameGeometry(), available = window->screen()->availableGeometry();
    return QStringLiteral("frame at %1,%2 %3×%4 on a free area at %5,%6 %7×%8")
        .arg(frame.x())
        .arg(frame.y())
        .arg(frame.width())
        .arg(frame.height())
        .arg(available.x())
        .arg(available.y())
        .arg(available.width())
        .arg(available.height())
        .toStdString();
  }

  void screenshot(QQuickWindow* window, const char* name) {
    // The items take a size the window manager gave the window once it is delivered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->contentItem()->size() == QSizeF(window->size()); }));
    const QImage image = testing::settledFrame(window);
    ASSERT_FALSE(image.isNull());
    const QString file = m_screenshots + u"/small-screen-"_s + QString::fromUtf8(name) + u".png"_s;
    EXPECT_TRUE(image.save(file)) << file.toStdString();
  }

  const QString m_screenshots;
  AppTestEnvironment m_environment;
  QProcess m_windowManager;
};

TEST_F(SmallScreenTest, TheWindowsOpenWholeWithinTheScreenTheirFramesIncluded) {
  ASSERT_EQ(QGuiApplication::primaryScreen()->size(), QSize(900, 600)) << "run on a 900×600 display";
  ASSERT_NO_FATAL_FAILURE(startWindowManager());
  m_environment.installModel();
  MindloomApp app(m_environment.options());
  ASSERT_TRUE(app.start());

  // The main window: its designed 900 × 600 less what its frame takes.
  QQuickWindow* window = app.mainWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return framedWithinScreen(window); }, 60'000)) << describe(window);
  const QSize room = window->screen()->availableGeometry().size().shrunkBy(window->frameMargins());
  EXPECT_EQ(window->size(), QSize(900, 600).boundedTo(room));
  // The foot of the sidebar and the chat's question field are in view.
  const QString footItems[] = {u"settingsLink"_s, u"questionField"_s};
  for (const QString& name : footItems) ASSERT_NE(waitForItem(window, name), nullptr) << name.toStdString();
  (void)testing::settledFrame(window);
  for (const QString& name : footItems) {
    QQuickItem* item = testing::findItem(window, name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    EXPECT_TRUE(QRectF(QPointF(0, 0), window->size()).contains(item->mapRectToScene(testing::itemRect(item))))
        << name.toStdString() << " is cut off";
  }
  screenshot(window, "main-window");

  // The settings window: 800 wide as designed, lower where the screen leaves it less room.
  // (Its height follows the frame the window manager was first seen to give it, which may
  // change by a border's width as the manager reads its fixed size.)
  app.home().openSettings();
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.settingsWindow() != nullptr; }));
  QQuickWindow* settings = app.settingsWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return framedWithinScreen(settings); }, 60'000)) << describe(settings);
  EXPECT_EQ(settings->width(), 800);
  EXPECT_LE(settings->height(), 600);
  screenshot(settings, "settings");
}

}  // namespace
}  // namespace mindloom
