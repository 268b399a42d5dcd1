#include "runtime/CancellableSleep.h"

#include <QCoroTimer>
#include <QTimer>

namespace mindloom {

QCoro::Task<> sleepFor(std::chrono::milliseconds duration, std::stop_token cancel) {
  if (cancel.stop_requested()) co_return;
  QTimer timer;
  timer.setSingleShot(true);
  // The stop can come from any thread, so the timer is restarted at zero through the event
  // loop of the thread it lives in. Destroying the callback waits for a running one, and
  // destroying the timer drops a restart still queued for it.
  const std::stop_callback onStop(cancel, [&timer] {
    QMetaObject::invokeMethod(
        &timer, [&timer] { timer.start(0); }, Qt::QueuedConnection);
  });
  timer.start(duration);
  co_await timer;
}

}  // namespace mindloom
