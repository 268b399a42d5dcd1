#include "platform/desktop/FileReveal.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFileInfo>
#include <QPromise>
#include <QUrl>
#include <memory>

#include "platform/desktop/ExternalLinks.h"
#include "platform/desktop/FileRevealNotice.h"

namespace mindloom::platform::desktop {

namespace {

const QString kService = QStringLiteral("org.freedesktop.FileManager1");
const QString kObjectPath = QStringLiteral("/org/freedesktop/FileManager1");
const QString kInterface = QStringLiteral("org.freedesktop.FileManager1");

RevealOutcome openFolderOf(const QString& path) {
  const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
  if (ExternalLinks::open(folder)) return RevealOutcome::Folder;
  // Neither way worked: the user is told why, not left with a click that did nothing.
  FileRevealNotice::instance()->show(FileRevealNotice::failureText(path));
  return RevealOutcome::NotShown;
}

}  // namespace

QFuture<RevealOutcome> revealFile(const QString& path, const QDBusConnection& bus) {
  if (path.isEmpty() || !QDir::isAbsolutePath(path))
    return QtFuture::makeReadyFuture(RevealOutcome::NotShown);
  if (!bus.isConnected()) return QtFuture::makeReadyFuture(openFolderOf(path));

  QDBusMessage showItems =
      QDBusMessage::createMethodCall(kService, kObjectPath, kInterface, QStringLiteral("ShowItems"));
  // The URIs to show selected, and the startup id of the window that asks (none).
  showItems << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();

  auto promise = std::make_shared<QPromise<RevealOutcome>>();
  promise->start();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(showItems), QCoreApplication::instance());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [promise, path](QDBusPendingCallWatcher* call) {
                     call->deleteLater();
                     promise->addResult(call->isError() ? openFolderOf(path) : RevealOutcome::FileManager);
                     promise->finish();
                   });
  return promise->future();
}

}  // namespace mindloom::platform::desktop
