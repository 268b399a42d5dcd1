#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/llm/LanguageModel.h"

namespace mindloom {

// One chat message as the model takes it: the role ("system", "user", "assistant" or "tool";
// any other reaches the model as "user") and the content. The model library's own record, so
// that a request is moved, not copied, from here to the chat template.
using LLMMessage = platform::llm::LanguageModelMessage;

// One request to the language model: the conversation, the tools it may call (none: no tools)
// and how it samples.
struct LLMRequest {
  std::vector<LLMMessage> messages;
  std::optional<std::vector<nlohmann::json>> tools;
  std::int64_t maxTokens = 0;
  float temperature = 0.0f;
  float topP = 1.0f;
};

// Receives a streamed answer on the generating thread: each piece of text in order, then
// exactly one onFinished, with the error that ended the stream or null. A piece is valid only
// during the call.
struct LLMStreamHandler {
  std::function<void(std::string_view piece)> onPiece;
  std::function<void(std::exception_ptr error)> onFinished;
};

// The one way to the language model: keyword extraction, the chat's answers and the import's
// analysis all reach the model through it (the last two through LocalLLMStrategy, which puts
// their conversation into a request). The model is loaded on the first request when start-up
// has not loaded it yet.
//
// Every operation stops on its stop token: a request stopped before it starts loads nothing,
// one waiting for another caller's load stops waiting at once, and a generation ends within one
// decoding step. A stopped answer finishes without an error. (A request whose generation waits
// for another one on the model, which serves one at a time, starts after it and then stops.)
//
// Implementations are thread-safe; only startStream() may be called on the main thread.
class LanguageModelPort {
 public:
  virtual ~LanguageModelPort() = default;

  // Returns at once; the answer is generated on the model's own thread, which hands `handler`
  // each piece and then exactly one onFinished. Every failure ends the stream through
  // onFinished.
  virtual void startStream(LLMRequest request, LLMStreamHandler handler, std::stop_token stop) = 0;

  // The same stream on the calling thread, which blocks until handler.onFinished has run.
  virtual void stream(LLMRequest request, const LLMStreamHandler& handler, std::stop_token stop) = 0;

  // The complete answer on the calling thread, which blocks: the stream's pieces joined, or
  // those before a stop. Throws the error that ended the stream.
  virtual std::string complete(LLMRequest request, std::stop_token stop);
};

}  // namespace mindloom
