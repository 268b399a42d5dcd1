#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

class QJSEngine;
class QQmlEngine;

namespace mindloom::platform::desktop {

// What the user is told when a file could not be shown: revealFile sets it when neither the
// desktop's file manager nor the opener of its folder worked, and the window's alert
// (RevealFailureAlert.qml) shows it until it is dismissed. Without it the opener's complaint
// would reach standard error alone, and the click would seem to do nothing.
//
// One per process, reached from QML as the singleton FileRevealNotice. Main thread only.
class FileRevealNotice : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString message READ message NOTIFY messageChanged)
  Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY messageChanged)

 public:
  static FileRevealNotice* instance();
  // The instance, owned by C++.
  static FileRevealNotice* create(QQmlEngine* engine, QJSEngine* scriptEngine);

  // The message for a file at `path` that nothing could show.
  static QString failureText(const QString& path);

  const QString& message() const { return m_message; }
  bool hasMessage() const { return !m_message.isEmpty(); }
  void show(const QString& message);
  // The alert's "OK".
  Q_INVOKABLE void dismiss();

 signals:
  void messageChanged();

 private:
  FileRevealNotice() = default;

  QString m_message;
};

}  // namespace mindloom::platform::desktop
