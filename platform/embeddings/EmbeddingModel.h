#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace mindloom::platform::embeddings {

// The kinds of text-embedding model this library can load, each from its own folder layout.
enum class EmbeddingModelKind {
  // sentence-transformers static embeddings: 0_StaticEmbedding/model.safetensors (tensor
  // "embedding.weight") and 0_StaticEmbedding/tokenizer.json.
  StaticEmbeddings,
  // Model2Vec: config.json, model.safetensors (tensor "embeddings", with "mapping" and
  // "weights" for a quantized vocabulary) and tokenizer.json.
  Model2Vec,
};

// The result of an encoding: float values in row-major order, shaped as the call says.
struct EmbeddingTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

struct EncodeOptions {
  // Scale each embedding to unit length; an all-zero embedding stays zero.
  bool normalize = false;
  // Looked at as a long text is encoded; once it is requested, encoding throws (EmbeddingError,
  // or the tokenizer's error). The result never depends on it.
  std::stop_token stop{};
};

// A loaded text-embedding model with its tokenizer.
// Immutable once loaded: any number of threads may encode at once.
class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;

  // The width of every embedding the model produces.
  virtual std::int64_t dimension() const = 0;
  // The embedding of one text, shape [dimension].
  virtual EmbeddingTensor encode(std::string_view text, const EncodeOptions& options) const = 0;
  // The embeddings of several texts in their order, shape [texts.size(), dimension].
  virtual EmbeddingTensor encodeBatch(std::span<const std::string> texts,
                                      const EncodeOptions& options) const = 0;
};

// Loads a model of `kind` from `folder`, laid out as the kind says. Files are read or mapped
// and checked before use. Throws EmbeddingError naming the folder and what is wrong.
std::unique_ptr<EmbeddingModel> loadEmbeddingModel(EmbeddingModelKind kind,
                                                   const std::filesystem::path& folder);

}  // namespace mindloom::platform::embeddings
