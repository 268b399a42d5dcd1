#pragma once

#include <QCoroTask>
#include <chrono>
#include <functional>
#include <stop_token>

namespace mindloom {

// Suspends the calling main-thread coroutine for `duration`, or until `cancel` is stopped,
// whichever comes first; a stop requested before the call returns at once. Never throws.
// The stop may be requested from any thread.
QCoro::Task<> sleepFor(std::chrono::milliseconds duration, std::stop_token cancel = {});

// How the model manager and the start-up coordinator wait: sleepFor unless a test hands in a
// short one. Each call must end once `cancel` is stopped.
using SleepFunction =
    std::function<QCoro::Task<>(std::chrono::milliseconds duration, std::stop_token cancel)>;

}  // namespace mindloom
