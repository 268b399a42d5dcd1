#pragma once

// Runs a blocking call on the worker pool from a main-thread coroutine.

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace mindloom::runtime::detail {

// The outcome of a call on the pool: its value, or the exception it ended with.
template <typename Result>
using WorkerOutcome =
    std::variant<std::conditional_t<std::is_void_v<Result>, std::monostate, Result>, std::exception_ptr>;

template <typename Result>
QCoro::Task<Result> awaitWorkerOutcome(QFuture<WorkerOutcome<Result>> future) {
  const WorkerOutcome<Result> outcome = co_await future;
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
  if constexpr (!std::is_void_v<Result>) co_return std::get<0>(outcome);
}

// Runs `work` on QtConcurrent's pool and resumes the awaiting coroutine on its own thread
// with the result. An exception from `work` is rethrown there with its own type:
// QtConcurrent would wrap every exception that is not a QException in QUnhandledException.
//
// Not itself a coroutine, and the coroutines of this folder name every task before they
// await it: GCC 12.2 can destroy a temporary of a co_await expression twice (GCC PR 99576).
template <typename Work>
QCoro::Task<std::invoke_result_t<Work>> runOnWorker(Work work) {
  using Result = std::invoke_result_t<Work>;
  using Outcome = WorkerOutcome<Result>;
  QFuture<Outcome> future = QtConcurrent::run([work = std::move(work)]() mutable -> Outcome {
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
        return Outcome(std::in_place_index<0>);
      } else {
        return Outcome(std::in_place_index<0>, work());
      }
    } catch (...) {
      return Outcome(std::in_place_index<1>, std::current_exception());
    }
  });
  return awaitWorkerOutcome<Result>(std::move(future));
}

}  // namespace mindloom::runtime::detail
