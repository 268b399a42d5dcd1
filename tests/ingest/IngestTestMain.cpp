// The main of the ingest tests: a QGuiApplication, as the fixtures that draw text need fonts,
// on the offscreen platform unless another is chosen.
#include <gmock/gmock.h>

#include <QGuiApplication>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
