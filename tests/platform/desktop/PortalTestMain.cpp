// The main of the tests of Qt's portal theme where no portal answers, as under a bare window
// manager: the theme is chosen as the application chooses it, before the application object,
// with a session bus that cannot be reached.
#include <gmock/gmock.h>

#include <QGuiApplication>

#include "platform/desktop/DesktopFileChooser.h"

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
