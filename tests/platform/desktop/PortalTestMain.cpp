// The main of the tests of Qt's portal theme where no portal answers, as under a bare window
// manager: the theme is chosen as the application chooses it, before the application object,
// with a session bus that cannot be reached.
#include <gmock/gmock.h>

#include <QGuiApplication>

#include "platform/desktop/DesktopFileChooser.h"

// Qt's portal theme keeps the objects of its unanswered bus calls to the end of the process: its
// leaks, not the application's, which the leak checker would report as the build lists these
// tests.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  using mindloom::platform::desktop::DesktopFileChooser;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qunsetenv("QT_QPA_PLATFORMTHEME");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mindloom-test-bus");
  DesktopFileChooser::preferPortal();
  QGuiApplication application(argc, argv);
  DesktopFileChooser::keepPortalPreferenceToThisProcess();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
