#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace spdlog {
class logger;
}

namespace mindloom {

// Takes SIGTERM, SIGINT and SIGHUP (a logout, a shutdown, Ctrl+C in a terminal) through the
// application's normal quit, so that running work ends and what it has is written, as when the
// main window is closed. The handler only writes the signal's number into a pipe; the event
// loop reads it and quits. After the first signal the default action is back, so a second one
// ends a quit that hangs.
//
// Main thread only; one per process, made after the application object.
class QuitOnSignals : public QObject {
 public:
  explicit QuitOnSignals(QObject* parent = nullptr);
  ~QuitOnSignals() override;
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  void received();

  const std::shared_ptr<spdlog::logger> m_logger;
  std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace mindloom
