#pragma once

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <memory>

namespace mindloom::platform::async {

// Waits for the next emission of `signal` by `sender`, resuming through the event loop, so the
// awaiting code reads its state in a later turn than the change. A sender destroyed first ends
// the wait as well.
//
// In place of qCoro(sender, signal): its queued connection can deliver a second emission made
// in the same turn after the first has resumed and destroyed the waiting frame, which then
// reads freed memory. Here the connection fires once, on the emitting thread, and only
// finishes a promise; the frame is resumed by the promise's future.
template <typename Sender, typename Signal>
QCoro::Task<> nextEmission(Sender* sender, Signal signal) {
  // Only the connection holds the promise: a sender destroyed first drops the connection, and
  // the promise's destructor then finishes the future as canceled.
  QFuture<void> done;
  {
    auto emitted = std::make_shared<QPromise<void>>();
    emitted->start();
    done = emitted->future();
    QObject::connect(
        sender, signal, sender, [emitted](auto&&...) { emitted->finish(); },
        static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::SingleShotConnection));
  }
  co_await done;
}

}  // namespace mindloom::platform::async
