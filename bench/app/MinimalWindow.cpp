// The baseline of bench_app_start: the smallest Qt Quick application, one Window with one Text,
// which reports its first frame on standard error the way the application does.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  QQmlApplicationEngine engine;
  engine.loadData(R"(
import QtQuick
Window {
    width: 900
    height: 600
    visible: true
    title: "Baseline"
    Text { anchors.centerIn: parent; text: "Hello" }
}
)");
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &application, [] { std::fprintf(stderr, "first frame\n"); },
      Qt::SingleShotConnection);
  return QGuiApplication::exec();
}
