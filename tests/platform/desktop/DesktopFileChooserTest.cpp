// Whether the desktop's own chooser is shown, under Qt's portal theme with no portal to answer
// it (PortalTestMain.cpp): the window's chooser is, and the programs the application starts
// do not inherit the theme.
#include "platform/desktop/DesktopFileChooser.h"

#include <QtGui/private/qguiapplication_p.h>
#include <gmock/gmock.h>
#include <qpa/qplatformtheme.h>

namespace mindloom::platform::desktop {
namespace {

TEST(DesktopFileChooserTest, WithoutAPortalTheWindowsOwnChooserIsShown) {
  // The portal theme is in use: it claims a chooser of the desktop, which it cannot make.
  ASSERT_TRUE(QGuiApplicationPrivate::platformTheme()->usePlatformNativeDialog(QPlatformTheme::FileDialog))
      << "Qt's portal theme is missing (scripts/setup installs qt6-xdgdesktopportal-platformtheme)";
  EXPECT_FALSE(DesktopFileChooser().isAvailable());
  EXPECT_FALSE(qEnvironmentVariableIsSet("QT_QPA_PLATFORMTHEME"));
}

}  // namespace
}  // namespace mindloom::platform::desktop
