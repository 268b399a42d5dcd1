#pragma once

// Helpers shared by the tests of the model manager, its downloads and the start-up
// coordinator: short waits that record what was asked for, a chat-model loader fake, and
// the run of a coroutine to its end.

#include <QCoroTask>
#include <QCoroTimer>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/CancellableSleep.h"
#include "runtime/ChatModelLoader.h"
#include "tests/fixtures/ScopedEnvironment.h"

namespace mindloom::testing {

// A SleepFunction that records each requested duration and pauses 1 ms instead, so that the
// designed 3-12 s retry waits and 100-200 ms polls take no real time but still let the event
// loop run. `onWait`, when set, runs at each wait with the count so far (1 for the first).
class RecordingSleep {
 public:
  SleepFunction function() {
    return [this](std::chrono::milliseconds duration, std::stop_token cancel) -> QCoro::Task<> {
      m_waits.push_back(duration);
      if (m_onWait) m_onWait(static_cast<int>(m_waits.size()));
      return sleepFor(std::chrono::milliseconds(1), cancel);
    };
  }
  const std::vector<std::chrono::milliseconds>& waits() const { return m_waits; }
  std::vector<std::chrono::milliseconds> waitsOf(std::chrono::milliseconds duration) const {
    std::vector<std::chrono::milliseconds> matching;
    for (const auto wait : m_waits)
      if (wait == duration) matching.push_back(wait);
    return matching;
  }
  void onWait(std::function<void(int)> callback) { m_onWait = std::move(callback); }
  void clear() { m_waits.clear(); }

 private:
  std::vector<std::chrono::milliseconds> m_waits;
  std::function<void(int)> m_onWait;
};

// Records what the coordinator asks of the chat-model loader; ensureLoaded() fails with
// `loadError` when one is set. Thread-safe, as the real loader is.
class FakeChatModelLoader : public ChatModelLoader {
 public:
  void setCurrentModelId(const std::string& modelId) override {
    std::lock_guard lock(m_mutex);
    m_modelIds.push_back(modelId);
  }
  void ensureLoaded() override {
    std::lock_guard lock(m_mutex);
    ++m_loadCalls;
    m_changed.notify_all();
    if (m_loadError) throw std::runtime_error(*m_loadError);
  }

  void failLoadsWith(std::optional<std::string> message) {
    std::lock_guard lock(m_mutex);
    m_loadError = std::move(message);
  }
  std::vector<std::string> modelIds() const {
    std::lock_guard lock(m_mutex);
    return m_modelIds;
  }
  int loadCalls() const {
    std::lock_guard lock(m_mutex);
    return m_loadCalls;
  }
  // Blocks until ensureLoaded() has been called `count` times; false after `timeout`.
  bool waitForLoadCalls(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_loadCalls >= count; });
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_modelIds;
  int m_loadCalls = 0;
  std::optional<std::string> m_loadError;
};

// Runs the task to its end in a nested event loop; the exception it ended with, if any.
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T>&& task) {
  auto outcome = [](QCoro::Task<T> running) -> QCoro::Task<std::optional<std::exception_ptr>> {
    std::optional<std::exception_ptr> failure;
    try {
      co_await running;
    } catch (...) {
      failure = std::current_exception();
    }
    co_return failure;
  }(std::move(task));
  return QCoro::waitFor(outcome).value_or(nullptr);
}

inline std::string messageOf(const std::exception_ptr& error) {
  if (!error) return "(no error)";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "(not a std::exception)";
  }
}

}  // namespace mindloom::testing
