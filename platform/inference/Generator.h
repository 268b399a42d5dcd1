#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace mindloom::platform::inference {

class DecoderModel;

struct GenerationParameters {
  int maxTokens = 256;  // new tokens at most, the end token included
  float temperature = 0.6f;
  float topP = 1.0f;
  std::uint64_t seed = 0;
};

enum class StopReason { EndToken, MaxTokens, Stopped, ContextFull };

struct GenerationResult {
  std::vector<std::int32_t> tokens;  // the new tokens, an end token included
  StopReason stopReason = StopReason::MaxTokens;
};

// Turns the ids generated so far into their text (the tokenizer's decode). Decoding the whole
// run rather than each id alone lets a character split over several tokens come out whole.
using TokenDecoder = std::function<std::string(std::span<const std::int32_t> ids)>;
// Receives each new piece of text as soon as it is complete, on the generating thread.
using TextSink = std::function<void(std::string_view piece)>;

// Continues a prompt with a decoder model: fills the prompt in steps of kPromptFillStep tokens,
// then decodes one token at a time until an end id of the model, maxTokens, the context limit
// or a stop request. A stop request takes effect at the next layer of the running pass, in the
// prompt fill as in decoding, or before the next token.
// Thread-safe: a generation holds the model for its whole run, so a second caller waits.
class Generator {
 public:
  static constexpr int kPromptFillStep = 512;

  // `contextLimit` caps prompt plus new tokens (and the memory of the KV cache).
  explicit Generator(DecoderModel& model, int contextLimit = 8192);

  // The new tokens and why generation ended. The text of the new tokens (without the end
  // token) reaches `sink` piece by piece; the pieces joined are decode(tokens without the end
  // token). After a stop request nothing more reaches `sink`: text still held back then (an
  // unfinished character) is dropped, as the caller has asked for no more.
  // Throws InferenceError for an empty prompt, a prompt longer than the context limit or a
  // token id outside the vocabulary.
  GenerationResult generate(std::span<const std::int32_t> prompt, const GenerationParameters& parameters,
                            const TokenDecoder& decode, const TextSink& sink, std::stop_token stop = {});

 private:
  DecoderModel& m_model;
  const int m_contextLimit;
};

}  // namespace mindloom::platform::inference
