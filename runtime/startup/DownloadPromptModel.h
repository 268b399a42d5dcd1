#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/models/ModelCatalog.h"

namespace mindloom {

// What the download prompt offers: the chat model to download, or none when there is nothing
// the prompt can name. A value.
struct DownloadPromptModel {
  std::optional<LLMModel> llmModel{};
  // False when the detected device cannot run a local model (canRunLocalLLM), which the prompt
  // says; true while no capability is known.
  bool deviceCanRunModel = true;

  // The prompt's model lines joined by "\n": "LLM Model: <displayName> (<fileSizeBytes in
  // megabytes or gigabytes, as platform::ByteCountFormatter writes file sizes>)" for the model;
  // empty without one.
  std::string promptText() const;
};

}  // namespace mindloom
