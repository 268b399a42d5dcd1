#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/llm/LanguageModel.h"
#include "runtime/languagemodel/ChatModelLoader.h"
#include "runtime/languagemodel/LanguageModelPort.h"

class QThreadPool;

namespace spdlog {
class logger;
}

namespace mindloom {

// A tool call the model made: the function's name and its arguments (normally an object).
struct LLMToolCall {
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();
};

// The chat-model loader: owns the one local language model of the process, loads it once
// from the local model cache, without network, and answers chat requests, streamed or whole.
// It never downloads: fetching the model is the download flow's, which the user starts.
//
// An actor: thread-safe, its operations block. A load runs without holding the loader, so
// other callers meanwhile see `isLoading` and wait for it rather than start a second load.
// Generations run one at a time on the model; a started stream runs on the loader's own worker
// thread. The destructor stops the streams still running and waits for them: a generation
// ends within one decoding step, while a stream that is loading the model finishes the load.
class MLXLLMLoader : public ChatModelLoader, public LanguageModelPort {
 public:
  struct Settings {
    // Holds "models/<owner>/<name>"; AppPaths::cachesFolder() when empty.
    std::filesystem::path cachesFolder{};
    // How often a waiting caller looks whether the running load has ended.
    std::chrono::milliseconds pollInterval{100};
    // Kernel threads of a loaded model; 0 for the machine's default.
    int threadCount = 0;
    // Test seams, where a test holds or watches the loader; the application sets none.
    struct TestSeams {
      // Called by a load once it has begun, before it reads the folder.
      std::function<void()> onLoadStarted{};
      // Called once each time a caller starts to wait for another caller's load.
      std::function<void()> onWaitForLoad{};
      // Called by the destructor once it has asked the running streams to stop, before it
      // waits for them.
      std::function<void()> onStreamsStopped{};
    };
    TestSeams testSeams{};
  };

  MLXLLMLoader();
  explicit MLXLLMLoader(Settings settings);
  ~MLXLLMLoader() override;
  MLXLLMLoader(const MLXLLMLoader&) = delete;
  MLXLLMLoader& operator=(const MLXLLMLoader&) = delete;

  // Records the model to load; does not unload a loaded model. Logs "Set LLM currentModelId: <id>".
  void setCurrentModelId(const std::string& modelId) override;

  // Returns at once when a model is loaded (whichever identifier it was loaded under); waits
  // while another caller loads; else loads the current model from its local cache folder.
  // Throws MLXError modelNotConfigured without an identifier, concurrentLoadFailed when the
  // load waited for failed or loaded another identifier, modelNotLoaded when validateLocalCache
  // refuses the folder (missing, incomplete, or a download of it not finished), modelLoadFailed
  // with the reason when the identifier is no repository identifier or the files do not load.
  // Nothing is downloaded; the next call tries again.
  void ensureLoaded() override;

  // The offline attempt: the model from the identifier's local cache folder, or null when
  // the identifier is not a valid repository identifier, the folder is not valid, or loading
  // it fails (logged). Never throws.
  std::shared_ptr<platform::llm::LanguageModel> loadModel(const std::string& modelId);

  // Whether `folder` holds a model ready to load (ModelFolderValidation's one rule).
  bool validateLocalCache(const std::filesystem::path& folder);

  // Releases the model; its mapped weights are freed once no generation uses them any more.
  // Does nothing when no model is loaded.
  void unload();

  // The language model's port: the loader makes sure the model is loaded (waiting while another
  // caller loads it), then generates; tool calls reach the handler as their rendered text.
  // Every failure ends the stream through onFinished with the error ensureLoaded() throws,
  // MLXError modelNotLoaded when no model is held after loading, or the model's error for input
  // preparation or generation; complete() throws it. Stopped by `stop` as the port says; a
  // stream also by the loader's destruction. The loader must outlive a call on the caller's
  // thread.
  void startStream(LLMRequest request, LLMStreamHandler handler, std::stop_token stop) override;
  void stream(LLMRequest request, const LLMStreamHandler& handler, std::stop_token stop) override;
  std::string complete(LLMRequest request, std::stop_token stop) override;

  // "<tool_call>\n{"name":…,"arguments":{…}}\n</tool_call>", or none when the call cannot be
  // written so (arguments that are no object, text that is not UTF-8).
  static std::optional<std::string> serializeToolCallForPrompt(const LLMToolCall& toolCall);
  // What a generation emits for a tool call: serializeToolCallForPrompt's text, else (logged at
  // error level) the call's {"function": {"name", "arguments"}} form reduced to "name" and
  // "arguments" between the same marker lines, else that raw form itself; none when the call
  // cannot be written as JSON at all.
  std::optional<std::string> renderToolCall(const LLMToolCall& toolCall, bool streamed);

  // The local cache folder of a repository identifier, or none when the identifier is not
  // "owner/name" in the hub's character set or the folder would leave the cache.
  std::optional<std::filesystem::path> localCacheFolder(const std::string& modelId) const;

  bool isLoaded() const;
  bool isLoadedFromCache() const;
  bool isLoading() const;
  std::optional<std::string> currentModelId() const;
  std::shared_ptr<platform::llm::LanguageModel> modelContainer() const;

 private:
  // The model from the identifier's local cache folder; throws as ensureLoaded() describes.
  std::shared_ptr<platform::llm::LanguageModel> loadFromCache(const std::string& modelId);
  void unloadLocked();
  // Runs the model on the request, which it takes apart, until its end or a stop request; text
  // and rendered tool calls go to `sink`.
  void runGeneration(platform::llm::LanguageModel& model, LLMRequest request, bool streamed,
                     const std::function<void(std::string_view)>& sink, std::stop_token stop);
  // ensureLoaded(), except that a stop request ends a wait for another caller's load: false then.
  bool ensureLoadedUnlessStopped(std::stop_token stop);

  const Settings m_settings;
  const std::shared_ptr<spdlog::logger> m_logger;

  mutable std::mutex m_mutex;
  std::condition_variable_any m_loadingEnded;
  // Guarded by m_mutex:
  std::shared_ptr<platform::llm::LanguageModel> m_modelContainer;
  bool m_isLoaded = false;
  std::optional<std::string> m_currentModelId;
  bool m_isLoading = false;
  bool m_isLoadedFromCache = false;

  // Requested by the destructor: every stream also stops on it.
  std::stop_source m_stopStreams;
  // Last member: destroyed first, so that streams still running finish while the rest exists.
  std::unique_ptr<QThreadPool> m_workers;
};

}  // namespace mindloom
