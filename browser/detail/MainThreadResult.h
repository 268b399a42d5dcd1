#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <utility>

namespace mindloom::browser::detail {

// Hands the result of `future`, taken out of it, to `apply` on the main thread, unless
// `receiver` is gone by then (a screen closed, a node list replaced while its read ran).
//
// Qt 6.4's .then(receiver, ...) checks the receiver on the thread that finished the future,
// while the main thread may be deleting it: a debug build asserts, a release one may post to a
// deleted object. So the continuation goes to the application object, which outlives every read
// (the application waits for the worker pool before its services go), and the receiver is
// looked at only on the main thread, where it is deleted.
template <typename T, typename Apply>
void onMainThread(QFuture<T> future, QObject* receiver, Apply apply) {
  future.then(QCoreApplication::instance(),
              [receiver = QPointer<QObject>(receiver), apply = std::move(apply)](QFuture<T> done) mutable {
                if (receiver) apply(done.takeResult());
              });
}

}  // namespace mindloom::browser::detail
