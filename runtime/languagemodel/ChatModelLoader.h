#pragma once

#include <string>

namespace mindloom {

// What the start-up coordinator needs of the chat-model loader (MLXLLMLoader): the model to
// load, and a load that is started in the background or awaited after a download.
//
// An actor: implementations are thread-safe and their operations block. The main thread never
// calls them directly; it runs them on the worker pool.
class ChatModelLoader {
 public:
  virtual ~ChatModelLoader() = default;

  // Records the repository identifier of the model to load. Loads nothing; never throws.
  virtual void setCurrentModelId(const std::string& modelId) = 0;

  // Returns once the current model is loaded: at once when it already is, after the running
  // load when another caller started one, else after loading it from the local model cache.
  // Never downloads. Throws the loader's error when no identifier was set, the cached files
  // are missing or incomplete, or the load fails.
  virtual void ensureLoaded() = 0;
};

}  // namespace mindloom
