#pragma once

// A quit timed as the application takes it: a child process (this program, started again) runs
// the work, says when it is under way, and quits its event loop when told, as a window's close
// quits the application; the parent times the quit from its word to the child's exit.

#include <QCoreApplication>
#include <QProcess>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace mindloom::bench {

// In the child: quits the event loop once the parent writes "quit".
inline void quitWhenTold() {
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
  }).detach();
}

// In the parent: starts this program with `arguments` and waits for it to say "began" (the work
// is under way) or "ended" (it ended before the moment it waited for); then writes "quit" and
// waits for its exit. The seconds from "quit" to the exit after "began"; none after "ended", or
// when the child ended without a word. False in `started` when the child could not be started.
inline std::optional<double> secondsFromQuitToExit(const QStringList& arguments, bool* started = nullptr) {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QCoreApplication::applicationFilePath(), arguments);
  if (started) *started = child.waitForStarted();
  std::optional<double> result;
  while (child.state() == QProcess::Running) {
    if (!child.canReadLine() && !child.waitForReadyRead(1'800'000)) break;
    if (!child.canReadLine()) continue;
    const QByteArray line = child.readLine().trimmed();
    if (line != "began" && line != "ended") continue;
    const auto given = std::chrono::steady_clock::now();
    child.write("quit\n");
    child.waitForBytesWritten();
    if (!child.waitForFinished(1'800'000)) break;
    if (line == "began")
      result = std::chrono::duration<double>(std::chrono::steady_clock::now() - given).count();
  }
  child.waitForFinished();
  return result;
}

}  // namespace mindloom::bench
