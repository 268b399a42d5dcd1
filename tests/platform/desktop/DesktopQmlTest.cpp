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

#include "platform/desktop/FileRevealNotice.h"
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

// The alert that says why a file could not be shown: it opens with the notice, shows the file's
// path as written, and its "OK" clears the notice.
TEST(DesktopQmlTest, TheRevealFailureAlertShowsTheNoticeUntilDismissed) {
  testing::QtWarningCollector collector;
  {
    QQmlApplicationEngine engine;
    engine.addImportPath(u"qrc:/qt/qml"_s);
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport QtQuick.Controls\nimport Mindloom.Desktop\n"
        "ApplicationWindow { width: 600; height: 400; visible: true\n  RevealFailureAlert {} }",
        QUrl(u"qrc:/test/Alert.qml"_s));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QObject> root(component.create());
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QObject* alert = root->findChild<QObject*>(u"revealFailureAlert"_s);
    ASSERT_NE(alert, nullptr);
    EXPECT_FALSE(alert->property("visible").toBool());

    const QString message = FileRevealNotice::failureText(u"/home/me/<b>notes</b>.txt"_s);
    FileRevealNotice::instance()->show(message);
    ASSERT_TRUE(QTest::qWaitFor([&] { return alert->property("opened").toBool(); }));
    QObject* text = alert->findChild<QObject*>(u"revealFailureText"_s);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->property("text").toString(), message);
    EXPECT_EQ(text->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_FALSE(window->grabWindow().isNull());

    QMetaObject::invokeMethod(alert, "close");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alert->property("visible").toBool(); }));
    EXPECT_FALSE(FileRevealNotice::instance()->hasMessage());
  }
  EXPECT_THAT(collector.warnings(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace mindloom::platform::desktop
