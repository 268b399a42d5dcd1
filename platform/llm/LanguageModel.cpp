/*
 * Loads a model folder into a tokenizer, a chat template and a decoder model, and turns chat input
 * into generated text. load reads and checks the small files before loading the weights. prepare
 * renders the messages and tools through the chat template and encodes the result into tokens.
 * generate runs a Generator over those tokens, decoding ids incrementally and routing text either
 * straight to the handler or, when tools were given, through a tool-call filter. In load,
 * tokenizer and template errors are rethrown as InferenceError prefixed with the folder path.
 */
#include "platform/llm/LanguageModel.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "platform/inference/DecoderModel.h"
#include "platform/inference/InferenceError.h"
#include "platform/inference/ModelConfig.h"
#include "platform/inference/ModelFolder.h"
#include "platform/llm/detail/ToolCallFilter.h"
#include "platform/tokenizers/ChatTemplate.h"
#include "platform/tokenizers/StreamingDecoder.h"
#include "platform/tokenizers/Tokenizer.h"
#include "platform/tokenizers/TokenizerError.h"

namespace mindloom::platform::llm {
namespace {

namespace fs = std::filesystem;
using inference::DecoderModel;
using inference::findModelFile;
using inference::GenerationParameters;
using inference::GenerationResult;
using inference::Generator;
using inference::InferenceError;
using inference::readModelFile;
using inference::TokenDecoder;
using jinja::ChatTemplateError;
using tokenizers::ChatTemplate;
using tokenizers::Tokenizer;
using OrderedJson = nlohmann::ordered_json;

// tokenizer_config.json carries the chat template; real ones stay well under a megabyte.
constexpr std::uintmax_t kMaxTokenizerConfigBytes = 8u << 20;

bool isRegularFile(const fs::path& path) {
  std::error_code error;
  // The error_code overload makes a missing or unreadable path report false instead of throwing.
  return fs::is_regular_file(path, error);
}

}  // namespace

struct LanguageModel::Parts {
  std::unique_ptr<DecoderModel> model;
  Tokenizer tokenizer;
  ChatTemplate chatTemplate;
};

LanguageModel::LanguageModel(fs::path folder, std::unique_ptr<Parts> parts)
    : m_folder(std::move(folder)), m_parts(std::move(parts)) {}

LanguageModel::~LanguageModel() = default;

std::shared_ptr<LanguageModel> LanguageModel::load(const fs::path& folder, int threadCount) {
  // The small files first, so that a folder without a tokenizer or template fails before its
  // weights are mapped.
  const fs::path tokenizerFile = findModelFile(folder, "tokenizer.json");
  if (!isRegularFile(tokenizerFile))
    throw InferenceError(fmt::format("{} has no tokenizer.json", folder.string()));
  // The optional lets the tokenizer be constructed inside the try block and used after it.
  std::optional<Tokenizer> tokenizer;
  try {
    tokenizer.emplace(Tokenizer::fromFile(tokenizerFile));
  } catch (const tokenizers::TokenizerError& error) {
    throw InferenceError(fmt::format("{}: {}", folder.string(), error.what()));
  }

  const fs::path configFile = findModelFile(folder, "tokenizer_config.json");
  if (!isRegularFile(configFile))
    throw InferenceError(fmt::format("{} has no tokenizer_config.json", folder.string()));
  // kMaxTokenizerConfigBytes (8 << 20 = 8,388,608 bytes) is passed as the size limit. With no
  // callback and exceptions off, malformed text yields a discarded value instead of throwing.
  const nlohmann::json tokenizerConfig =
      nlohmann::json::parse(readModelFile(configFile, kMaxTokenizerConfigBytes), nullptr, false);
  if (tokenizerConfig.is_discarded() || !tokenizerConfig.is_object())
    throw InferenceError(fmt::format("{}: tokenizer_config.json is not a JSON object", folder.string()));
  std::optional<ChatTemplate> chatTemplate;
  try {
    chatTemplate.emplace(ChatTemplate::fromTokenizerConfig(tokenizerConfig));
  } catch (const ChatTemplateError& error) {
    throw InferenceError(fmt::format("{}: {}", folder.string(), error.what()));
  }

  // DecoderModel::load runs last, only after both small files have parsed.
  auto parts = std::unique_ptr<Parts>(
      new Parts{DecoderModel::load(folder, threadCount), std::move(*tokenizer), std::move(*chatTemplate)});
  return std::shared_ptr<LanguageModel>(new LanguageModel(folder, std::move(parts)));
}

// input is taken by value, so roles and contents are moved into the template input rather than
// copied.
LanguageModelPrompt LanguageModel::prepare(LanguageModelInput input) const {
  tokenizers::ChatTemplateInput templateInput;
  templateInput.messages.reserve(input.messages.size());
  for (LanguageModelMessage& message : input.messages)
    templateInput.messages.push_back(
        {.role = std::move(message.role), .content = std::move(message.content), .toolCalls = {}});
  // The tool descriptions must parse as a JSON array.
  if (input.toolsJson) {
    OrderedJson tools = OrderedJson::parse(*input.toolsJson, nullptr, false);
    if (tools.is_discarded() || !tools.is_array())
      throw InferenceError("the tool descriptions are not a JSON list");
    templateInput.tools = std::move(tools);
  }
  // enable_thinking is added to the template context only when given, so otherwise the template
  // sees it as undefined.
  if (input.enableThinking) templateInput.extraContext["enable_thinking"] = *input.enableThinking;
  templateInput.addGenerationPrompt = true;

  tokenizers::ChatPrompt prompt;
  try {
    prompt = m_parts->chatTemplate.render(templateInput);
  } catch (const ChatTemplateError& error) {
    throw InferenceError(error.what());
  }
  // A template that writes the BOS text itself yields its id already; addBos then adds none.
  return {.tokens = m_parts->tokenizer.encode(prompt.text, {.addBos = true}),
          .toolsGiven = input.toolsJson.has_value()};
}

LanguageModelSummary LanguageModel::generate(const LanguageModelInput& input,
                                             const GenerationParameters& parameters,
                                             const LanguageModelHandler& handler, std::stop_token stop) {
  // prepare takes its input by value, so this overload copies the caller's messages once.
  return generate(prepare(input), parameters, handler, stop);
}

LanguageModelSummary LanguageModel::generate(const LanguageModelPrompt& prompt,
                                             const GenerationParameters& parameters,
                                             const LanguageModelHandler& handler, std::stop_token stop) {
  detail::ToolCallFilter toolCalls(handler);
  const bool watchToolCalls = prompt.toolsGiven;
  // Empty pieces are dropped. With tools given, all text passes through the filter, which decides
  // what reaches onText and onToolCall.
  const auto emit = [&](std::string_view piece) {
    if (piece.empty()) return;
    if (watchToolCalls)
      toolCalls.feed(piece);
    else if (handler.onText)
      handler.onText(piece);
  };

  // The generator asks for the text of all ids so far at every step; feeding only the new
  // ids to a streaming decoder keeps that linear. The decoder holds a character's first
  // bytes until it is complete, so the text it gives never changes afterwards.
  tokenizers::StreamingDecoder decoder(m_parts->tokenizer, {.skipSpecialTokens = true});
  // decodedIds counts the ids already pushed to the decoder. Given 5 ids after 3 were pushed, the
  // lambda pushes only ids[3] and ids[4], then returns the whole text so far.
  std::size_t decodedIds = 0;
  std::string decodedText;
  const TokenDecoder decode = [&](std::span<const std::int32_t> ids) {
    for (; decodedIds < ids.size(); ++decodedIds) decodedText += decoder.push(ids[decodedIds]);
    return decodedText;
  };

  Generator generator(*m_parts->model);
  const GenerationResult result = generator.generate(prompt.tokens, parameters, decode, emit, stop);
  // When generation ends by the stop token, the decoder's held bytes are not flushed and the
  // tool-call filter is not finished. On any other stop reason, both happen, in that order, so the
  // filter sees the final text before finishing.
  if (result.stopReason != inference::StopReason::Stopped) {
    emit(decoder.flush());
    if (watchToolCalls) toolCalls.finish();
  }
  // Token counts are narrowed to int for the summary.
  return {.promptTokens = static_cast<int>(prompt.tokens.size()),
          .generatedTokens = static_cast<int>(result.tokens.size()),
          .stopReason = result.stopReason};
}

std::string LanguageModel::generateText(const LanguageModelInput& input,
                                        const GenerationParameters& parameters, std::stop_token stop) {
  std::string text;
  // Only onText is set, so the returned string holds only the text passed to onText; tool calls
  // are not collected.
  generate(input, parameters, {.onText = [&](std::string_view piece) { text += piece; }, .onToolCall = {}},
           stop);
  return text;
}

}  // namespace mindloom::platform::llm
