#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/embeddings/EmbeddingModel.h"
#include "platform/inference/SafetensorsReader.h"
#include "platform/tokenizers/Tokenizer.h"

namespace mindloom::platform::embeddings {

// A static embedding model, the kind Model2Vec and sentence-transformers' StaticEmbedding
// share: one vector per vocabulary token, and a text's embedding is the mean of the vectors
// of its tokens. The text is tokenized without special tokens and the unknown token is left
// out, so text the vocabulary cannot cover adds nothing; a text without tokens embeds as zeros.
// Immutable once loaded: any number of threads may encode at once.
class StaticEmbeddingModel final : public EmbeddingModel {
 public:
  // `weights` must hold `tensorName`: two-dimensional (a row per token id), F32, F16 or BF16.
  // A token id without a row is left out like the unknown token. The weights stay mapped for
  // the model's life.
  // Throws EmbeddingError when they do not fit.
  StaticEmbeddingModel(tokenizers::Tokenizer tokenizer, inference::SafetensorsReader weights,
                       const std::string& tensorName);

  // The Model2Vec and StaticEmbeddings layouts of EmbeddingModelKind. Throw EmbeddingError.
  static std::unique_ptr<StaticEmbeddingModel> loadModel2Vec(const std::filesystem::path& folder);
  static std::unique_ptr<StaticEmbeddingModel> loadStaticEmbeddings(const std::filesystem::path& folder);

  std::int64_t dimension() const override { return m_dimension; }
  EmbeddingTensor encode(std::string_view text, const EncodeOptions& options) const override;
  EmbeddingTensor encodeBatch(std::span<const std::string> texts,
                              const EncodeOptions& options) const override;

 private:
  // Writes the embedding of `text` to `out` (dimension() floats); `ids` is scratch space.
  void embedInto(std::string_view text, const EncodeOptions& options, std::vector<std::int32_t>& ids,
                 std::span<float> out) const;

  const tokenizers::Tokenizer m_tokenizer;
  const inference::SafetensorsReader m_weights;
  const inference::SafetensorsTensor* m_table = nullptr;  // (vocabulary, dimension), in m_weights
  std::int64_t m_rows = 0;
  std::int64_t m_dimension = 0;
  std::int32_t m_unknownId = -1;  // -1: the tokenizer has no unknown token
};

}  // namespace mindloom::platform::embeddings
