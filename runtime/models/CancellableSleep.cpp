#include "runtime/models/CancellableSleep.h"

#include <QCoroTimer>
#include <QPointer>
#include <QTimer>

#include "platform/async/MainThreadResult.h"

namespace mindloom {

QCoro::Task<> sleepFor(std::chrono::milliseconds duration, std::stop_token cancel) {
  if (cancel.stop_requested()) co_return;
  QTimer timer;
  timer.setSingleShot(true);
  // The stop can come from any thread, so the timer is restarted at zero from the main
  // thread's event loop. Destroying the callback waits for a running one, and a restart still
  // queued when the timer is gone finds its pointer cleared.
  const QPointer<QTimer> wake(&timer);
  const std::stop_callback onStop(
      cancel, [wake] { platform::async::onMainThread(wake, [wake] { wake->start(0); }); });
  timer.start(duration);
  co_await timer;
}

}  // namespace mindloom
