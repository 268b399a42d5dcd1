#include "platform/tokenizers/StreamingDecoder.h"

#include "platform/tokenizers/detail/DecodeStream.h"

namespace mindloom::platform::tokenizers {

StreamingDecoder::StreamingDecoder(const Tokenizer& tokenizer, DecodeOptions options)
    : m_tokenizer(tokenizer), m_options(options) {
  m_tokenizer.requireDecoder();
  m_stream = std::make_unique<detail::DecodeStream>(*m_tokenizer.m_decoder, m_tokenizer.m_cleanUpSpaces);
}

StreamingDecoder::StreamingDecoder(StreamingDecoder&&) noexcept = default;
StreamingDecoder::~StreamingDecoder() = default;

std::string StreamingDecoder::push(std::int32_t id) {
  std::string text;
  if (const auto token = m_tokenizer.tokenText(id, m_options.skipSpecialTokens))
    m_stream->push(token->first, token->second, text);
  return text;
}

std::string StreamingDecoder::flush() {
  std::string text;
  m_stream->finish(text);
  return text;
}

}  // namespace mindloom::platform::tokenizers
