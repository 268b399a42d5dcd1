// The main of the web chart's test binary: Qt WebEngine prepared before the application object
// exists, Chromium compositing in software (the tests run on a virtual display without a GPU),
// then GoogleTest.
#include <gmock/gmock.h>

#include <QGuiApplication>
#include <string_view>

#include "browser/WebEngineSetup.h"

int main(int argc, char** argv) {
  // The build lists the tests (gtest_discover_tests) where there may be no display.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--gtest_list_tests") qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  mindloom::prepareWebEngine();
  QGuiApplication application(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
