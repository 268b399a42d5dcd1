#pragma once

#include <qcoro/qcorofuture.h>

#include <QCoreApplication>
#include <QException>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

// The one way work reaches the main thread. Work runs off the main thread (QtConcurrent::run,
// an actor's own thread, a producer's callback) and hands its outcome to a main-thread object
// through onMainThread; a main-thread coroutine awaits the future onMainThread returns.
//
// Lifetime rule: whatever is handed over runs from the main thread's event loop, never inside
// the call that hands it over, and only while its receiver still exists. The receiver is looked
// at on the main thread alone, where it is deleted; the continuation is posted to the
// application object, which outlives every piece of work (the application waits for the worker
// pool before its services go). A receiver deleted in the meantime is simply skipped.
//
// In place of Qt 6.4's .then(receiver, ...), which checks the receiver on the thread that
// finished the future while the main thread may be deleting it (a debug build asserts, a
// release one may post to a deleted object and crash later in the event loop), and of
// QMetaObject::invokeMethod(receiver, ...) from a worker, which reads the receiver there.

namespace mindloom::platform::async {
namespace detail {

// The exception a future failed with, with its own type: QtConcurrent::run wraps every
// exception that is not a QException in QUnhandledException.
inline std::exception_ptr unwrapped(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const QUnhandledException& wrapper) {
    return wrapper.exception() ? wrapper.exception() : error;
  } catch (...) {
    return error;
  }
}

template <typename T, typename Apply>
struct AppliedResult {
  using type = std::invoke_result_t<Apply, T&&>;
};
template <typename Apply>
struct AppliedResult<void, Apply> {
  using type = std::invoke_result_t<Apply>;
};
template <typename T, typename Apply>
using Applied = typename AppliedResult<T, Apply>::type;

// Runs `step` and gives its value, if any, to `promise`.
template <typename R, typename Step>
void deliver(QPromise<R>& promise, Step&& step) {
  if constexpr (std::is_void_v<R>) {
    step();
  } else {
    promise.addResult(step());
  }
}

// Without a failure handler, a failure of the work is the returned future's failure.
struct NoFailureHandler {};

template <typename T, typename Apply, typename OnFailure>
QFuture<Applied<T, Apply>> handOver(QFuture<T> future, QObject* receiver, Apply apply, OnFailure onFailure) {
  using R = Applied<T, Apply>;
  auto applied = std::make_shared<QPromise<R>>();
  applied->start();
  QFuture<R> result = applied->future();
  future.then([receiver = QPointer<QObject>(receiver), apply = std::move(apply),
               onFailure = std::move(onFailure), applied](QFuture<T> done) mutable {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [receiver, apply = std::move(apply), onFailure = std::move(onFailure), applied, done]() mutable {
          try {
            std::exception_ptr failure;
            try {
              done.waitForFinished();  // rethrows a failure
            } catch (...) {
              failure = unwrapped(std::current_exception());
            }
            if (failure) {
              if constexpr (std::is_same_v<OnFailure, NoFailureHandler>) {
                std::rethrow_exception(failure);
              } else if (receiver) {
                deliver(*applied, [&] { return onFailure(failure); });
              }
            } else if (receiver && !done.isCanceled()) {
              if constexpr (std::is_void_v<T>) {
                deliver(*applied, [&] { return apply(); });
              } else if (done.resultCount() > 0) {  // a canceled future holds no result
                // Moved out in place: takeResult() would reset the future's state, and a
                // producer's promise still alive would then run this continuation again.
                deliver(*applied, [&] { return apply(std::move(const_cast<T&>(*done.constBegin()))); });
              }
            }
          } catch (...) {
            applied->setException(unwrapped(std::current_exception()));
          }
          applied->finish();
        },
        Qt::QueuedConnection);
  });
  return result;
}

}  // namespace detail

// Hands the result of `future`, moved out of it, to `apply` on the main thread, unless
// `receiver` is gone by then (a screen closed, a list replaced, a service torn down while its
// work ran). The returned future finishes once `apply` has run or been skipped, and holds what
// `apply` returned; it holds no value when `apply` was skipped, so a consumer that may outlive
// the receiver checks resultCount() first. It carries a failure of `future` or of `apply` with
// the exception's own type; a canceled `future` applies nothing.
//
// A main-thread coroutine awaits the returned future while its receiver (the coroutine's owner)
// lives: `co_await onMainThread(QtConcurrent::run(work), this, [&](T value) {...})`.
template <typename T, typename Apply>
QFuture<detail::Applied<T, Apply>> onMainThread(QFuture<T> future, QObject* receiver, Apply apply) {
  return detail::handOver(std::move(future), receiver, std::move(apply), detail::NoFailureHandler{});
}

// As above, and a failure of `future` goes, with its own type, to `onFailure(std::exception_ptr)`
// on the main thread, unless `receiver` is gone by then; what `onFailure` returns is the
// returned future's value, as `apply`'s would have been.
template <typename T, typename Apply, typename OnFailure>
QFuture<detail::Applied<T, Apply>> onMainThread(QFuture<T> future, QObject* receiver, Apply apply,
                                                OnFailure onFailure) {
  return detail::handOver(std::move(future), receiver, std::move(apply), std::move(onFailure));
}

// Runs `call` on the main thread, from the event loop in a later turn, unless `receiver` is gone
// by then. May be called from any thread, so that a worker reports as it goes: calls from one
// thread run in the order they were made, and after everything that thread handed over before.
// The QPointer is taken on the main thread (where the work is set up) and copied to the worker:
// a worker must not look at an object the main thread may be deleting.
template <typename Receiver, typename Call>
void onMainThread(QPointer<Receiver> receiver, Call call) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [receiver = std::move(receiver), call = std::move(call)]() mutable {
        if (receiver) call();
      },
      Qt::QueuedConnection);
}

}  // namespace mindloom::platform::async
