#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/tokenizers/Tokenizer.h"

namespace mindloom::platform::tokenizers {

namespace detail {
class DecodeStream;
}  // namespace detail

// Turns generated ids into text as they arrive. A byte-level token can end in the middle of a
// UTF-8 character (an emoji is often three tokens); such bytes are held until the character
// is complete, so every piece returned is valid UTF-8 made of whole characters, and the
// pieces together equal Tokenizer::decode of all the ids. What a later id may still change
// is held too: a space the clean-up of tokenization spaces may drop, the end of the text a
// decoder strips.
//
// One stream per object; not thread-safe. The tokenizer must outlive it.
class StreamingDecoder {
 public:
  // Throws TokenizerError when `tokenizer` cannot decode (see Tokenizer::decode).
  explicit StreamingDecoder(const Tokenizer& tokenizer, DecodeOptions options = {});
  StreamingDecoder(StreamingDecoder&&) noexcept;
  ~StreamingDecoder();

  // The characters that `id` completes; empty while a character is still unfinished. Bytes
  // that can no longer become a character come out as U+FFFD.
  std::string push(std::int32_t id);
  // What is left at the end of the stream: an unfinished character becomes U+FFFD. The
  // decoder is then empty and may start a new stream.
  std::string flush();

 private:
  const Tokenizer& m_tokenizer;
  const DecodeOptions m_options;
  std::unique_ptr<detail::DecodeStream> m_stream;
};

}  // namespace mindloom::platform::tokenizers
