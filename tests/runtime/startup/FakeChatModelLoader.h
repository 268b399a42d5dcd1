#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/languagemodel/ChatModelLoader.h"

namespace mindloom::testing {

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

}  // namespace mindloom::testing
