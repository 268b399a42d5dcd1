/*
 * Forwarders that QML calls: revealing uses the platform's revealFile, and a media link must pass
 * openableMediaLink before it is opened.
 */
#include "chat/ChatPresentation.h"

#include "chat/MessagePresentation.h"
#include "chat/ResultPresentation.h"
#include "platform/desktop/ExternalLinks.h"

namespace mindloom {

QFuture<platform::desktop::RevealOutcome> ChatPresentation::revealInFinder(const QString& path,
                                                                           const QDBusConnection& bus) {
  return platform::desktop::revealFile(path, bus);
}

bool ChatPresentation::openMediaURL(const QString& url) const {
  const std::optional<QUrl> link = openableMediaLink(url);
  // False when the link is refused or the opener fails.
  return link && platform::desktop::ExternalLinks::open(*link);
}

// The mindloom:: qualifier reaches the free function rather than this member of the same name.
QString ChatPresentation::loadingDotsText(int dotCount) const { return mindloom::loadingDotsText(dotCount); }

int ChatPresentation::nextDotCount(int dotCount) const { return mindloom::nextDotCount(dotCount); }

}  // namespace mindloom
