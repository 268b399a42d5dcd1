#include "platform/desktop/ExternalLinks.h"

#include <QDesktopServices>

namespace mindloom::platform::desktop {

bool ExternalLinks::isOpenable(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == u"http" || scheme == u"https") return !url.host().isEmpty();
  // A file link with a host names another machine's share, which the opener would mount.
  if (scheme == u"file") return url.host().isEmpty() && url.isLocalFile() && !url.toLocalFile().isEmpty();
  return false;
}

bool ExternalLinks::open(const QUrl& url) {
  if (!isOpenable(url)) return false;
  // QDesktopServices starts the desktop's opener (xdg-open) as a program with the link as
  // its argument; no shell parses it.
  return QDesktopServices::openUrl(url);
}

}  // namespace mindloom::platform::desktop
