#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>

namespace mindloom::platform::desktop {

// The desktop's own file and folder chooser. The screens show it where the desktop has one and
// their in-window chooser (InWindowFileChooser.qml) where it has none, as under a bare window
// manager; FileChooserDialog.qml makes that choice each time it opens.
//
// Reached from QML as the singleton DesktopFileChooser. Main thread only.
class DesktopFileChooser : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // Called before the application object is made: its Qt file dialogs go through the desktop's
  // XDG desktop portal (the chooser of GNOME, KDE and the others that run one), over the
  // platform theme Qt would take anyway, unless the user named a platform theme
  // (QT_QPA_PLATFORMTHEME). Without a portal that answers, or without Qt's portal theme
  // installed, nothing changes. Called again once the object exists, it takes the preference
  // back from the environment, so that the programs the application starts (a file manager
  // opening a folder) choose their own theme.
  static void preferPortal();
  static void keepPortalPreferenceToThisProcess();

  // Whether a Qt Quick FileDialog or FolderDialog opened now shows the desktop's chooser: the
  // platform theme makes one (the portal theme only once a portal has answered, which it asks
  // as the application starts) and native dialogs are not turned off
  // (Qt::AA_DontUseNativeDialogs).
  Q_INVOKABLE bool isAvailable() const;
};

}  // namespace mindloom::platform::desktop
