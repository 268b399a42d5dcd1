#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace mindloom::platform::tokenizers::detail {

// Normalised text cut into the pieces the model tokenizes one at a time. Pieces are byte
// ranges of `text`, so cutting allocates nothing per piece.
struct PreTokenizedText {
  struct Piece {
    std::uint32_t begin;
    std::uint32_t end;
  };
  std::string text;
  std::vector<Piece> pieces;

  std::string_view piece(const Piece& p) const {
    return std::string_view(text).substr(p.begin, p.end - p.begin);
  }
};

// One "pre_tokenizer" of tokenizer.json: cuts every piece further (and may rewrite it).
// Immutable after construction; thread-safe.
class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // `firstSection` is true when the text starts the input, rather than following an added
  // token found in it (Metaspace's "first" scheme prepends only there).
  virtual void preTokenize(PreTokenizedText& text, bool firstSection) const = 0;
  // True when every white-space character ends a piece and belongs to none, so that a text cut
  // after ASCII white space (Tokenizer::blockEnd) gives, part by part, the pieces of the whole.
  virtual bool cutsAtEverySpace() const { return false; }
  // True when a text cut before a space that an ASCII letter or digit precedes and an ASCII
  // letter follows ("one| two") gives, part by part, the pieces of the whole: the word splitters
  // above, and the word patterns of byte-level BPE tokenizers (GPT-2's, Llama 3's, Qwen's,
  // GPT-4o's, Mistral's), whose pieces never hold a letter and the space after it and start a
  // word with the space before it, and which look no further back than a piece's start.
  virtual bool cutsBeforeSpacedWords() const { return cutsAtEverySpace(); }
  // True when it only rewrites each piece and cuts none, so that it keeps what the
  // pre-tokenizers before it in a Sequence cut (ByteLevel without its pattern).
  virtual bool onlyRewritesPieces() const { return false; }
};

// The pre-tokenizer that a tokenizer.json "pre_tokenizer" object describes: BertPreTokenizer,
// Whitespace, Metaspace, Split (by a string or a regular expression, with any behavior and
// invert), ByteLevel or a Sequence of these. Throws TokenizerError for any other type, a
// malformed object, a bad pattern or Sequences nested too deep.
std::unique_ptr<PreTokenizer> makePreTokenizer(const nlohmann::json& config);

}  // namespace mindloom::platform::tokenizers::detail
