// Mindloom: personal knowledge bases from your own files, with on-device models.
#include <QGuiApplication>

#include "app/MindloomApp.h"
#include "app/QuitOnSignals.h"
#include "browser/WebEngineSetup.h"
#include "platform/desktop/DesktopFileChooser.h"

int main(int argc, char** argv) {
  using mindloom::platform::desktop::DesktopFileChooser;
  mindloom::prepareWebEngine();  // the web chart's engine, before the application object
  DesktopFileChooser::preferPortal();
  QGuiApplication application(argc, argv);
  DesktopFileChooser::keepPortalPreferenceToThisProcess();
  QGuiApplication::setApplicationName(QStringLiteral("Mindloom"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Mindloom"));
  mindloom::useApplicationStyle();
  const mindloom::QuitOnSignals quitOnSignals;  // a logout quits as closing the window does
  mindloom::MindloomApp app;
  if (!app.start()) return 1;
  return QGuiApplication::exec();
}
