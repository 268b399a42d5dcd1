// The QML module Mindloom.Desktop: its files load without a warning, and every bundled symbol
// draws.
#include <QtQml/qqmlextensionplugin.h>
#include <gmock/gmock.h>

#include <QDir>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTest>

#include "tests/fixtures/QtWarningCollector.h"

Q_IMPORT_QML_PLUGIN(Mindloom_DesktopPlugin)

namespace mindloom::platform::desktop {
namespace {

using namespace Qt::Literals::StringLiterals;

TEST(DesktopQmlTest, TheThemeAndEverySymbolLoadWithoutAWarning) {
  const QStringList symbols =
      QDir(u":/qt/qml/Mindloom/Desktop/icons"_s).entryList({u"*.svg"_s}, QDir::Files, QDir::Name);
  ASSERT_FALSE(symbols.isEmpty());
  QString icons;
  for (const QString& file : symbols) {
    EXPECT_FALSE(QImage(u":/qt/qml/Mindloom/Desktop/icons/"_s + file).isNull()) << file.toStdString();
    icons += u"SymbolIcon { symbol: \""_s + file.chopped(4) + u"\"; color: Theme.blue }\n"_s;
  }

  testing::QtWarningCollector collector;
  {
    QQmlApplicationEngine engine;
    engine.addImportPath(u"qrc:/qt/qml"_s);
    QQmlComponent component(&engine);
    component.setData(
        (u"import QtQuick\nimport QtQuick.Controls\nimport Mindloom.Desktop\n"
         "ApplicationWindow { width: 400; height: 300; visible: true\n"
         "  Flow { anchors.fill: parent\n"
         "    Label { text: \"Themed\"; color: Theme.secondaryText; font.pixelSize: Theme.title2Size }\n"_s +
         icons + u"  } }"_s)
            .toUtf8(),
        QUrl(u"qrc:/test/Desktop.qml"_s));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QObject> root(component.create());
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // A frame drawn now, where missing icons and binding loops show.
    EXPECT_FALSE(window->grabWindow().isNull());
  }
  EXPECT_THAT(collector.warnings(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace mindloom::platform::desktop
