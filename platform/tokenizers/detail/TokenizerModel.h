#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace mindloom::platform::tokenizers::detail {

// The "model" of tokenizer.json: turns one pre-tokenized piece into token ids.
// Immutable after construction; thread-safe.
class TokenizerModel {
 public:
  virtual ~TokenizerModel() = default;
  // Appends the ids of `piece` (valid UTF-8, not empty) to `ids`.
  virtual void tokenize(std::string_view piece, std::vector<std::int32_t>& ids) const = 0;
  virtual std::optional<std::int32_t> tokenToId(std::string_view token) const = 0;
  // The vocabulary entry of `id`; none for an id the vocabulary does not have.
  virtual std::optional<std::string_view> idToToken(std::int32_t id) const = 0;
  // The id that stands for text the vocabulary cannot cover, if the model has one.
  virtual std::optional<std::int32_t> unknownTokenId() const = 0;
  // The largest id the model can produce; -1 for an empty vocabulary.
  virtual std::int32_t maxTokenId() const = 0;
};

// The model that a tokenizer.json "model" object describes, chosen by its "type": WordPiece,
// Unigram or BPE. Throws TokenizerError for any other type or a malformed object.
std::unique_ptr<TokenizerModel> makeTokenizerModel(const nlohmann::json& config);

}  // namespace mindloom::platform::tokenizers::detail
