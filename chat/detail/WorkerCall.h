#pragma once

// Runs a blocking call of an actor on the worker pool, for a main-thread object that takes the
// outcome back with QFuture::then.

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace mindloom::chat::detail {

// The call's value, or the exception it ended with, with its own type: QtConcurrent would
// wrap every exception that is not a QException in QUnhandledException.
template <typename Result>
using WorkerOutcome = std::variant<Result, std::exception_ptr>;

template <typename Work>
QFuture<WorkerOutcome<std::invoke_result_t<Work>>> runOnWorker(Work work) {
  using Outcome = WorkerOutcome<std::invoke_result_t<Work>>;
  return QtConcurrent::run([work = std::move(work)]() mutable -> Outcome {
    try {
      return Outcome(std::in_place_index<0>, work());
    } catch (...) {
      return Outcome(std::in_place_index<1>, std::current_exception());
    }
  });
}

}  // namespace mindloom::chat::detail
