#pragma once

#include <QUrl>

namespace mindloom::platform::desktop {

// Opens links outside the application: web pages in the browser, local files and folders
// with their default application, through the desktop's own opener and never through a
// shell. Anything else (other schemes, remote or malformed file links) is refused. Main
// thread only.
class ExternalLinks {
 public:
  // True for a valid http or https link with a host, or a file link to a local path.
  static bool isOpenable(const QUrl& url);
  // Hands an openable link to the desktop; false when refused or when nothing opened it.
  static bool open(const QUrl& url);
};

}  // namespace mindloom::platform::desktop
