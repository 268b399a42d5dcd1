#include "platform/inference/Generator.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/Utf8.h"
#include "platform/inference/DecoderModel.h"
#include "platform/inference/InferenceError.h"
#include "platform/inference/KVCache.h"
#include "platform/inference/Sampler.h"

namespace mindloom::platform::inference {

namespace {

// How many bytes at the end of `text` may still change when more tokens arrive: an
// unfinished UTF-8 sequence, or the replacement character a tokenizer puts for bytes that do
// not form a character yet.
std::size_t unsettledTail(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (text.ends_with(kReplacement)) return kReplacement.size();
  return text.size() - utf8::withoutUnfinishedEnd(text).size();
}

// Hands out the text of the generated tokens as it settles.
class TextStream {
 public:
  TextStream(const TokenDecoder& decode, const TextSink& sink) : m_decode(decode), m_sink(sink) {}

  void update(std::span<const std::int32_t> tokens, bool final) {
    if (!m_decode || !m_sink) return;
    const std::string text = m_decode(tokens);
    const std::size_t settled = final ? text.size() : text.size() - unsettledTail(text);
    // A decoder may rewrite earlier text (a merged character); only what extends the text
    // already handed out is sent.
    if (settled > m_sent && text.compare(0, m_sent, m_sentText) == 0) {
      m_sink(std::string_view(text).substr(m_sent, settled - m_sent));
      m_sentText = text.substr(0, settled);
      m_sent = settled;
    }
  }

 private:
  const TokenDecoder& m_decode;
  const TextSink& m_sink;
  std::string m_sentText;
  std::size_t m_sent = 0;
};

}  // namespace

Generator::Generator(DecoderModel& model, int contextLimit) : m_model(model), m_contextLimit(contextLimit) {}

GenerationResult Generator::generate(std::span<const std::int32_t> prompt,
                                     const GenerationParameters& parameters, const TokenDecoder& decode,
                                     const TextSink& sink, std::stop_token stop) {
  const ModelConfig& config = m_model.config();
  if (prompt.empty()) throw InferenceError("a generation needs a prompt of at least one token");
  const int contextLimit = std::min(m_contextLimit, config.maxPositions);
  if (static_cast<std::int64_t>(prompt.size()) > contextLimit)
    throw InferenceError(
        fmt::format("the prompt of {} tokens exceeds the context limit of {}", prompt.size(), contextLimit));

  const auto lock = m_model.lockForGeneration();
  GenerationResult result;
  const int maxTokens = std::max(parameters.maxTokens, 0);
  if (maxTokens == 0) return result;

  // The cache holds what this run can reach, not the whole context limit.
  const int capacity = static_cast<int>(
      std::min<std::int64_t>(contextLimit, static_cast<std::int64_t>(prompt.size()) + maxTokens));
  KVCache cache(config, capacity);
  std::vector<float> logits(static_cast<std::size_t>(config.vocabSize));
  for (std::size_t begin = 0; begin < prompt.size(); begin += kPromptFillStep) {
    const auto chunk = prompt.subspan(begin, std::min<std::size_t>(kPromptFillStep, prompt.size() - begin));
    if (!m_model.forward(chunk, cache, logits, stop)) {
      result.stopReason = StopReason::Stopped;
      return result;
    }
  }

  Sampler sampler(parameters.temperature, parameters.topP, parameters.seed);
  TextStream text(decode, sink);
  const auto isEnd = [&](std::int32_t token) {
    return std::find(config.eosTokenIds.begin(), config.eosTokenIds.end(), token) != config.eosTokenIds.end();
  };
  while (true) {
    if (stop.stop_requested()) {
      result.stopReason = StopReason::Stopped;
      break;
    }
    const std::int32_t token = sampler.sample(logits);
    result.tokens.push_back(token);
    if (isEnd(token)) {
      result.stopReason = StopReason::EndToken;
      break;
    }
    text.update(result.tokens, false);
    if (static_cast<int>(result.tokens.size()) >= maxTokens) {
      result.stopReason = StopReason::MaxTokens;
      break;
    }
    if (cache.length() >= cache.capacity()) {
      result.stopReason = StopReason::ContextFull;
      break;
    }
    if (!m_model.forward(std::span(&token, 1), cache, logits, stop)) {
      result.stopReason = StopReason::Stopped;
      break;
    }
  }
  if (result.stopReason == StopReason::Stopped) return result;
  const std::size_t textTokens = result.tokens.size() - (result.stopReason == StopReason::EndToken ? 1 : 0);
  text.update(std::span(result.tokens).first(textTokens), true);
  return result;
}

}  // namespace mindloom::platform::inference
