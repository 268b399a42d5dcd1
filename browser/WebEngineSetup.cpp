/*
 * Sets up Qt WebEngine before the application object exists, turning Chromium's sandbox off by
 * environment variable only when running as root and the variable is not already set.
 */
#include "browser/WebEngineSetup.h"

#include <unistd.h>

#include <QtWebEngineQuick>

#include "platform/base/Logging.h"

namespace mindloom {

void prepareWebEngine() {
  if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    platform::makeLogger("ziz.mindloom.browser", "web_chart")
        ->warn("Running as root: the web chart's renderer runs without Chromium's sandbox");
  }
  QtWebEngineQuick::initialize();
}

}  // namespace mindloom
