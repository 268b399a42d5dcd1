#pragma once

// Start with LanguageModel::load: a chat model folder as one object that turns a conversation
// into an answer, streamed or whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inference/Generator.h"
#include "platform/inference/ThreadPool.h"

namespace mindloom::platform::inference {
class DecoderModel;
}

namespace mindloom::platform::llm {

struct LanguageModelMessage {
  std::string role;  // "system", "user", "assistant" or "tool"; the chat template decides what others mean
  std::string content;
  friend bool operator==(const LanguageModelMessage&, const LanguageModelMessage&) = default;
};

struct LanguageModelInput {
  std::vector<LanguageModelMessage> messages;
  // Tool descriptions as a JSON list, handed to the chat template unchanged; none gives the
  // template no tools. With tools, tool calls in the answer come out as tool-call events.
  std::optional<std::string> toolsJson;
  // The template's enable_thinking (Qwen3); none leaves it undefined.
  std::optional<bool> enableThinking;
};

// A call the model wrote between "<tool_call>" and "</tool_call>" as {"name", "arguments"}.
struct LanguageModelToolCall {
  std::string name;
  std::string argumentsJson = "{}";  // the "arguments" value as compact JSON text
};

// Receives a generation's events in order, on the generating thread.
struct LanguageModelHandler {
  std::function<void(std::string_view piece)> onText;  // whole UTF-8 characters only
  std::function<void(const LanguageModelToolCall& call)> onToolCall;
};

// A conversation rendered and encoded, ready to generate from.
struct LanguageModelPrompt {
  std::vector<std::int32_t> tokens;
  bool toolsGiven = false;  // tool calls in the answer are then told apart from text
};

struct LanguageModelSummary {
  int promptTokens = 0;
  int generatedTokens = 0;  // an end token included
  inference::StopReason stopReason = inference::StopReason::MaxTokens;
};

// A decoder model folder with its tokenizer and chat template: the container that runs one
// chat model. The folder holds config.json (and generation_config.json for end ids), the
// safetensors weights, tokenizer.json and tokenizer_config.json with "chat_template".
//
// Thread-safe: generations may be started from several threads; they run one at a time,
// since the model serves one generation at a time. Destroying the object unmaps the weights;
// callers that share it keep it alive through shared_ptr while they generate.
class LanguageModel {
 public:
  // Throws InferenceError naming the folder and what is missing or wrong: the model files as
  // DecoderModel::load says, "<folder> has no tokenizer.json" (or an unreadable one),
  // "<folder> has no tokenizer_config.json", "<folder>: The model has no chat template" or a
  // template that does not parse.
  static std::shared_ptr<LanguageModel> load(const std::filesystem::path& folder,
                                             int threadCount = inference::defaultThreadCount());

  ~LanguageModel();
  LanguageModel(const LanguageModel&) = delete;
  LanguageModel& operator=(const LanguageModel&) = delete;

  // Renders the conversation with the chat template (with the generation prompt) and encodes
  // it with exactly one BOS where the tokenizer declares one. The messages are moved into the
  // template's input: a caller done with them passes them by std::move.
  // Throws InferenceError for tools that are not a JSON list or a conversation the template
  // rejects (with the template's message).
  LanguageModelPrompt prepare(LanguageModelInput input) const;

  // Generates from a prepared prompt with `parameters`. Text reaches handler.onText piece by
  // piece as it is generated (end tokens and special tokens left out); tool calls reach
  // handler.onToolCall when the prompt was given tools. A stop request ends the generation
  // within one decoding step (or one layer of the prompt fill); no event follows it, so text
  // held back then (an unfinished character, a possible tool-call marker) is dropped.
  // Throws InferenceError for a prompt that does not fit the context.
  LanguageModelSummary generate(const LanguageModelPrompt& prompt,
                                const inference::GenerationParameters& parameters,
                                const LanguageModelHandler& handler, std::stop_token stop = {});
  // prepare() and generate() in one.
  LanguageModelSummary generate(const LanguageModelInput& input,
                                const inference::GenerationParameters& parameters,
                                const LanguageModelHandler& handler, std::stop_token stop = {});
  // The whole answer text, up to a stop request; tool calls are left out.
  std::string generateText(const LanguageModelInput& input, const inference::GenerationParameters& parameters,
                           std::stop_token stop = {});

  const std::filesystem::path& folder() const { return m_folder; }

 private:
  struct Parts;
  LanguageModel(std::filesystem::path folder, std::unique_ptr<Parts> parts);

  const std::filesystem::path m_folder;
  const std::unique_ptr<Parts> m_parts;
};

}  // namespace mindloom::platform::llm
