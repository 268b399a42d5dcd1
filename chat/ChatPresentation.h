#pragma once

#include <QtQml/qqmlregistration.h>

#include <QDBusConnection>
#include <QFuture>
#include <QObject>
#include <QString>

#include "platform/desktop/FileReveal.h"

namespace mindloom {

// What the chat and search screens' QML asks of C++ beyond their view models: the two actions
// of a hit (revealing its file, opening a media link) and the text of the waiting indicator.
// Main thread only.
class ChatPresentation : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit ChatPresentation(QObject* parent = nullptr) : QObject(parent) {}

  // "Show in File Manager": shows the file selected in the desktop's file manager over D-Bus, or
  // opens the folder holding it when no file manager answers; never the file itself and never
  // through a shell. A path that is not absolute is refused (the outcome says NotShown).
  static QFuture<platform::desktop::RevealOutcome> revealInFinder(
      const QString& path, const QDBusConnection& bus = QDBusConnection::sessionBus());
  Q_INVOKABLE void revealFile(const QString& path) const { revealInFinder(path); }

  // A media thumbnail or tile: hands the link to the desktop's opener when it is an http,
  // https or local file link (openableMediaLink); does nothing otherwise. True when opened.
  Q_INVOKABLE bool openMediaURL(const QString& url) const;

  // The waiting indicator: its text and its next counter value (see MessagePresentation.h).
  Q_INVOKABLE QString loadingDotsText(int dotCount) const;
  Q_INVOKABLE int nextDotCount(int dotCount) const;
};

}  // namespace mindloom
