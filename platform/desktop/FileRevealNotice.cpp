#include "platform/desktop/FileRevealNotice.h"

#include <QFileInfo>
#include <QQmlEngine>

namespace mindloom::platform::desktop {

FileRevealNotice* FileRevealNotice::instance() {
  static FileRevealNotice* const notice = new FileRevealNotice;  // lives as long as the process
  return notice;
}

FileRevealNotice* FileRevealNotice::create(QQmlEngine*, QJSEngine*) {
  FileRevealNotice* notice = instance();
  QQmlEngine::setObjectOwnership(notice, QQmlEngine::CppOwnership);
  return notice;
}

QString FileRevealNotice::failureText(const QString& path) {
  const QFileInfo file(path);
  return QStringLiteral(
             "\u201C%1\u201D could not be shown: no file manager answered, and no application could "
             "open the folder %2.")
      .arg(file.fileName(), file.absolutePath());
}

void FileRevealNotice::show(const QString& message) {
  if (m_message == message) return;
  m_message = message;
  emit messageChanged();
}

void FileRevealNotice::dismiss() { show(QString()); }

}  // namespace mindloom::platform::desktop
