#include "platform/desktop/DesktopFileChooser.h"

#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformtheme.h>

#include <QCoreApplication>

namespace mindloom::platform::desktop {

namespace {

constexpr const char* kPlatformThemeVariable = "QT_QPA_PLATFORMTHEME";
bool portalPreferred = false;  // set by preferPortal

}  // namespace

void DesktopFileChooser::preferPortal() {
  // Qt takes the portal by itself only inside a Flatpak or Snap sandbox. Outside one, a Qt 6 on
  // Debian 12 has no other way to the desktop's chooser: there is no Qt 6 build of KDE's
  // integration, and GTK's theme plugin would bring GTK along. The portal theme keeps the theme
  // it wraps for everything but the dialogs.
  if (!qEnvironmentVariableIsEmpty(kPlatformThemeVariable)) return;
  qputenv(kPlatformThemeVariable, "xdgdesktopportal");
  portalPreferred = true;
}

void DesktopFileChooser::keepPortalPreferenceToThisProcess() {
  if (portalPreferred) qunsetenv(kPlatformThemeVariable);
  portalPreferred = false;
}

bool DesktopFileChooser::isAvailable() const {
  if (QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs)) return false;
  // The same question Qt Quick's dialogs ask when they open.
  const QPlatformTheme* theme = QGuiApplicationPrivate::platformTheme();
  return theme && theme->usePlatformNativeDialog(QPlatformTheme::FileDialog);
}

}  // namespace mindloom::platform::desktop
