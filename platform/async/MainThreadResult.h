#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace mindloom::platform::async {

// Hands the result of `future`, moved out of it, to `apply` on the main thread, unless
// `receiver` is gone by then (a screen closed, a list replaced, a service torn down while its
// work ran). `apply` always runs from the event loop, never inside this call, even when the
// future has already finished. The returned future finishes once `apply` has run or been
// skipped, and carries a failure of `future` or of `apply`; a canceled `future` applies nothing.
//
// Qt 6.4's .then(receiver, ...) checks the receiver on the thread that finished the future,
// while the main thread may be deleting it: a debug build asserts, a release one may post to a
// deleted object and crash later in the event loop. Here the continuation is posted to the
// application object, which outlives every piece of work (the application waits for the worker
// pool before its services go), and the receiver is looked at only on the main thread, where it
// is deleted.
template <typename T, typename Apply>
QFuture<void> onMainThread(QFuture<T> future, QObject* receiver, Apply apply) {
  auto applied = std::make_shared<QPromise<void>>();
  applied->start();
  QFuture<void> result = applied->future();
  future.then(
      [receiver = QPointer<QObject>(receiver), apply = std::move(apply), applied](QFuture<T> done) mutable {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [receiver, apply = std::move(apply), applied, done]() mutable {
              try {
                if constexpr (std::is_void_v<T>) {
                  done.waitForFinished();  // rethrows a failure
                  if (receiver) apply();
                } else if (receiver) {
                  done.waitForFinished();  // rethrows a failure; a canceled future holds no result
                  // Moved out in place: takeResult() would reset the future's state, and a
                  // producer's promise still alive would then run this continuation again.
                  if (!done.isCanceled() && done.resultCount() > 0)
                    apply(std::move(const_cast<T&>(*done.constBegin())));
                }
              } catch (...) {
                applied->setException(std::current_exception());
              }
              applied->finish();
            },
            Qt::QueuedConnection);
      });
  return result;
}

// Runs `apply` on the main thread from the event loop, unless `receiver` is gone by then: a plain
// call, for work that hands over more than one result (a stream's pieces). Callable from any
// thread; the calls one thread makes run in the order it made them. The QPointer is made on the
// main thread, where the receiver is deleted, and looked at only there, for the reason above.
template <typename Apply>
void onMainThread(const QPointer<QObject>& receiver, Apply apply) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [receiver, apply = std::move(apply)]() mutable {
        if (receiver) apply();
      },
      Qt::QueuedConnection);
}

}  // namespace mindloom::platform::async
