#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace mindloom::platform::tokenizers::detail {

// One "normalizer" of tokenizer.json: rewrites text before it is split into words.
// Immutable after construction; thread-safe.
class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Rewrites valid UTF-8 `text` in place.
  virtual void normalize(std::string& text) const = 0;
  // True when a text cut after a space, tab, line feed or carriage return that an ASCII
  // character other than white space follows (Tokenizer::blockEnd), normalised part by part,
  // gives what the whole text gives: the rewrite of a character looks no further than the
  // marks and letters of its own word.
  virtual bool keepsCutsAfterWhiteSpace() const { return false; }
};

// The normalizer that a tokenizer.json "normalizer" object describes: BertNormalizer, NFC,
// NFKC, Lowercase, Replace, Prepend, Strip or a Sequence of these. Throws TokenizerError for
// any other type, a malformed object, a bad pattern or Sequences nested too deep.
std::unique_ptr<Normalizer> makeNormalizer(const nlohmann::json& config);

}  // namespace mindloom::platform::tokenizers::detail
