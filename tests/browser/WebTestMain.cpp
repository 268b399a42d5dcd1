// The main of the web chart's test binary: Qt WebEngine prepared before the application object
// exists, Chromium compositing in software (the tests run on a virtual display without a GPU),
// then GoogleTest. The animations follow the tests' own clock (AnimationClock).
#include <gmock/gmock.h>

#include <QGuiApplication>
#include <string_view>

#include "browser/WebEngineSetup.h"
#include "tests/fixtures/AnimationClock.h"

int main(int argc, char** argv) {
  // The build lists the tests (gtest_discover_tests) where there may be no display.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--gtest_list_tests") qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  mindloom::prepareWebEngine();
  // The loop whose animations follow the installed clock.
  qputenv("QSG_RENDER_LOOP", "basic");
  QGuiApplication application(argc, argv);
  const mindloom::testing::AnimationClock clock;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
