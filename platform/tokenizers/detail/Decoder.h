#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace mindloom::platform::tokenizers::detail {

class DecoderStep;

// The "decoder" of tokenizer.json: turns the tokens of a sequence back into text. Most of its
// steps rewrite each token on its own, so that text can be given out as tokens arrive:
// ByteLevel (the byte alphabet back to bytes), Replace ("▁" back to a space), ByteFallback
// ("<0xNN>" back to a byte), Strip, Metaspace and WordPiece ("##" joins the token before).
// A Fuse joins the tokens into one text; what follows it works on that whole text, which
// only Strip is understood to do (textStrips()).
// Immutable after construction; thread-safe.
class Decoder {
 public:
  // Characters a Strip after a Fuse takes off the start and the end of the whole text.
  struct TextStrip {
    std::string content;  // one character
    std::size_t start;    // at most this many from the start
    std::size_t stop;     // at most this many from the end
  };

  // The decoder a "decoder" object describes. Throws TokenizerError for a malformed object
  // or Sequences nested too deep. For a type it cannot decode it returns null and says why
  // in `problem` ("unsupported decoder type 'CTC'"): such a file can still encode.
  static std::unique_ptr<Decoder> make(const nlohmann::json& config, std::string& problem);
  ~Decoder();

  // Appends the bytes of the `index`-th token of the sequence being decoded (counted from 0,
  // skipped tokens left out). An added token (`added`) is text already: the byte-level step
  // keeps it as it is, the other steps rewrite it like any token.
  void appendToken(std::string_view token, bool added, std::size_t index, std::string& bytes) const;
  const std::vector<TextStrip>& textStrips() const { return m_textStrips; }

 private:
  Decoder();
  // Adds the steps of `config`; false, with `problem` set, for a type that is not understood.
  bool read(const nlohmann::json& config, int depth, std::string& problem);

  std::vector<std::unique_ptr<DecoderStep>> m_steps;  // per token, in order
  std::vector<TextStrip> m_textStrips;                // after a Fuse, in order
  bool m_fused = false;                               // a Fuse has been read
};

// Hugging Face's clean-up of tokenization spaces, each rule over the whole text in turn:
// " ." -> ".", " ?" -> "?", " !" -> "!", " ," -> ",", " ' " -> "'", " n't" -> "n't",
// " 'm" -> "'m", " 's" -> "'s", " 've" -> "'ve", " 're" -> "'re".
void cleanUpTokenizationSpaces(std::string& text);

}  // namespace mindloom::platform::tokenizers::detail
