#include "platform/desktop/DesktopFileChooser.h"

#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformdialoghelper.h>
#include <qpa/qplatformtheme.h>

#include <QCoreApplication>
#include <memory>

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
  // The same questions Qt Quick's dialogs ask when they open: whether the theme has a dialog,
  // and then whether it makes one. Qt 6.4's portal theme says yes before it knows of a portal,
  // and then makes none; Qt Quick's dialogs would show Qt's own chooser in its place.
  const QPlatformTheme* theme = QGuiApplicationPrivate::platformTheme();
  if (!theme || !theme->usePlatformNativeDialog(QPlatformTheme::FileDialog)) return false;
  const std::unique_ptr<QPlatformDialogHelper> dialog(
      theme->createPlatformDialogHelper(QPlatformTheme::FileDialog));
  return dialog != nullptr;
}

}  // namespace mindloom::platform::desktop
