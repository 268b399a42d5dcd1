#pragma once

#include <QDBusConnection>
#include <QFuture>
#include <QString>

namespace mindloom::platform::desktop {

// How revealFile showed a file.
enum class RevealOutcome {
  FileManager,  // the desktop's file manager was asked to show it selected
  Folder,       // no file manager answered; the folder holding it was opened instead
  NotShown,     // refused (not an absolute path), or nothing could open the folder
};

// Shows the file at `path` selected in the desktop's file manager: the freedesktop.org call
// org.freedesktop.FileManager1.ShowItems on `bus` (the session bus by default), with the
// file's URL. When no file manager answers it (no bus, no such service, an error reply), the
// folder holding the file is opened with the desktop's opener (ExternalLinks) instead; when
// that fails too, FileRevealNotice tells the user (the outcome is NotShown). Nothing
// runs through a shell. A path that does not exist is handed on all the same; what the file
// manager makes of it is its own affair. A relative path is refused: it would name a file
// relative to wherever the process happens to run.
//
// Returns at once; the future finishes on the main thread once the bus has answered. Main
// thread only; needs a running event loop.
QFuture<RevealOutcome> revealFile(const QString& path,
                                  const QDBusConnection& bus = QDBusConnection::sessionBus());

}  // namespace mindloom::platform::desktop
