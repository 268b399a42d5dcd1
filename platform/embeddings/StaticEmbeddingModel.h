#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/embeddings/EmbeddingModel.h"
#include "platform/inference/SafetensorsReader.h"
#include "platform/tokenizers/Tokenizer.h"

namespace mindloom::platform::embeddings {

// A static embedding model, the kind Model2Vec and sentence-transformers' StaticEmbedding
// share: one vector per vocabulary token, and a text's embedding is the mean of the vectors
// of its tokens. The text is tokenized without special tokens and the unknown token is left
// out, so text the vocabulary cannot cover adds nothing; a text without tokens embeds as zeros.
//
// The vectors are a table of rows, one per token, or a quantized vocabulary: fewer rows that
// tokens share, a mapping from each token to its row and a weight per token, so that token
// t's vector is table[mapping[t]] * weights[t]. Either tensor may come alone (no mapping:
// token t has row t; no weights: 1).
// Immutable once loaded: any number of threads may encode at once.
class StaticEmbeddingModel final : public EmbeddingModel {
 public:
  // Downloaded weights are untrusted: a table's shape is checked against these before any
  // vector is made. The widest embedding models are a few thousand wide and the largest
  // tokenizer vocabularies about a quarter of a million tokens.
  static constexpr std::int64_t kMaxDimension = 65'536;
  static constexpr std::int64_t kMaxVocabulary = 10'000'000;

  // The names a layout gives its tensors; an empty name: the layout has no such tensor.
  struct TensorNames {
    std::string table;    // (rows, dimension), F32, F16 or BF16; required
    std::string mapping;  // (vocabulary), any integer dtype: each token's row of the table
    std::string weights;  // (vocabulary), F64, F32, F16 or BF16: each token's scale
  };

  // `weights` must hold the table and may hold the mapping and the weights, and nothing else;
  // every mapping entry must name a row of the table. A token id past the vocabulary (the
  // mapping's length, or the table's rows without one) is left out like the unknown token.
  // The table stays mapped for the model's life.
  // Throws EmbeddingError when the tensors do not fit, naming the tensor and what is wrong.
  StaticEmbeddingModel(tokenizers::Tokenizer tokenizer, inference::SafetensorsReader weights,
                       const TensorNames& names);

  // The Model2Vec and StaticEmbeddings layouts of EmbeddingModelKind. Throw EmbeddingError.
  static std::unique_ptr<StaticEmbeddingModel> loadModel2Vec(const std::filesystem::path& folder);
  static std::unique_ptr<StaticEmbeddingModel> loadStaticEmbeddings(const std::filesystem::path& folder);

  // A text longer than this is tokenized in the tokenizer's blocks (Tokenizer::blockEnd), on up
  // to kMaxThreads threads, when its tokenizer cuts at white space; its embedding is the mean
  // of the same tokens.
  static constexpr std::size_t kBlockBytes = tokenizers::Tokenizer::kBlockBytes;
  static constexpr std::size_t kMaxThreads = 4;

  std::int64_t dimension() const override { return m_dimension; }
  EmbeddingTensor encode(std::string_view text, const EncodeOptions& options) const override;
  EmbeddingTensor encodeBatch(std::span<const std::string> texts,
                              const EncodeOptions& options) const override;

 private:
  // Writes the embedding of `text` to `out` (dimension() floats); `ids` is scratch space.
  void embedInto(std::string_view text, const EncodeOptions& options, std::vector<std::int32_t>& ids,
                 std::span<float> out) const;
  // Adds the vectors of the text's tokens to `sum`; how many tokens had one.
  std::size_t addTextTokens(std::string_view text, const EncodeOptions& options,
                            std::vector<std::int32_t>& ids, std::span<float> sum) const;
  std::size_t addTokens(std::span<const std::int32_t> ids, const std::stop_token& stop,
                        std::span<float> sum) const;

  const tokenizers::Tokenizer m_tokenizer;
  const inference::SafetensorsReader m_weights;
  const inference::SafetensorsTensor* m_table = nullptr;  // (rows, dimension), in m_weights
  std::int64_t m_dimension = 0;
  std::int64_t m_vocabulary = 0;           // token ids below this have a vector
  std::vector<std::int32_t> m_rowOfToken;  // (vocabulary); empty: token t has row t
  std::vector<float> m_weightOfToken;      // (vocabulary); empty: every weight is 1
  std::int32_t m_unknownId = -1;           // -1: the tokenizer has no unknown token
};

}  // namespace mindloom::platform::embeddings
