#include "vectorstore/TextEmbedder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <string_view>

#include "platform/inference/BertModel.h"
#include "platform/tokenizers/Tokenizer.h"
#include "vectorstore/SemblantError.h"
#include "vectorstore/SemblantModelFetcher.h"

namespace semblant {
namespace {

using mindloom::platform::embeddings::EmbeddingModel;
using mindloom::platform::embeddings::EmbeddingModelKind;
using mindloom::platform::embeddings::EmbeddingTensor;
using mindloom::platform::embeddings::EncodeOptions;

enum class ModelKind { Model2Vec, StaticEmbeddings, Bert };

bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words)
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// An explicit type decides only whether the model is Model2Vec; the static-embedding test
// reads the source's text even when the type says BERT.
ModelKind chooseModelKind(const SemblantModelSource& source) {
  const std::string text = source.description();
  const bool model2vec = source.type() ? *source.type() == SemblantModelSource::ModelType::Model2Vec
                                       : containsAny(text, {"minishlab", "potion", "model2vec", "M2V"});
  if (model2vec) return ModelKind::Model2Vec;
  if (containsAny(text, {"static-retrieval", "static-similarity", "static-embed"}))
    return ModelKind::StaticEmbeddings;
  return ModelKind::Bert;
}

// BERT-family encoders: each text becomes [CLS] tokens [SEP], cut to the model's positions
// and to 512 tokens, and is pooled as the model's sentence-transformers config says. Texts run
// one at a time, which gives what a padded batch with an attention mask gives.
class BertEmbeddingModel final : public EmbeddingModel {
 public:
  static constexpr std::size_t kMaxTokens = 512;

  explicit BertEmbeddingModel(const std::filesystem::path& folder)
      : m_model(mindloom::platform::inference::BertModel::load(folder)),
        m_tokenizer(mindloom::platform::tokenizers::Tokenizer::fromFile(folder / "tokenizer.json")) {
    // tokenizer.json's BertProcessing names [CLS] and [SEP]; a TemplateProcessing declares the BOS.
    m_cls = m_tokenizer.bosTokenId() ? m_tokenizer.bosTokenId() : m_tokenizer.tokenToId("[CLS]");
    m_sep = m_tokenizer.tokenToId("[SEP]");
  }

  std::int64_t dimension() const override { return m_model->config().hiddenSize; }

  EmbeddingTensor encode(std::string_view text, const EncodeOptions& options) const override {
    const std::vector<std::int32_t> ids = tokens(text, options.stop);
    return {.shape = {dimension()}, .values = m_model->encode(ids)};
  }

  EmbeddingTensor encodeBatch(std::span<const std::string> texts,
                              const EncodeOptions& options) const override {
    EmbeddingTensor result{.shape = {static_cast<std::int64_t>(texts.size()), dimension()}, .values = {}};
    result.values.reserve(texts.size() * static_cast<std::size_t>(dimension()));
    for (const std::string& text : texts) {
      const std::vector<float> embedding = m_model->encode(tokens(text, options.stop));
      result.values.insert(result.values.end(), embedding.begin(), embedding.end());
    }
    return result;
  }

 private:
  std::vector<std::int32_t> tokens(std::string_view text, const std::stop_token& stop) const {
    const std::size_t limit =
        std::min<std::size_t>(kMaxTokens, static_cast<std::size_t>(m_model->config().maxPositions));
    const std::size_t specials = (m_cls ? 1 : 0) + (m_sep ? 1 : 0);
    std::vector<std::int32_t> words;
    m_tokenizer.encode(text, words, {}, stop);
    // Like the tokenizer's truncation: the text is cut, its [CLS] and [SEP] stay.
    words.resize(std::min(words.size(), limit > specials ? limit - specials : 0));
    std::vector<std::int32_t> ids;
    if (m_cls) ids.push_back(*m_cls);
    ids.insert(ids.end(), words.begin(), words.end());
    if (m_sep) ids.push_back(*m_sep);
    return ids;
  }

  const std::unique_ptr<mindloom::platform::inference::BertModel> m_model;
  const mindloom::platform::tokenizers::Tokenizer m_tokenizer;
  std::optional<std::int32_t> m_cls;
  std::optional<std::int32_t> m_sep;
};

std::string shapeText(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace

TextEmbedder::TextEmbedder(SemblantModelSource modelSource, std::shared_ptr<SemblantModelFetcher> fetcher,
                           ModelLoader loader)
    : m_modelSource(std::move(modelSource)),
      m_fetcher(std::move(fetcher)),
      m_loader(loader ? std::move(loader) : ModelLoader(mindloom::platform::embeddings::loadEmbeddingModel)) {
}

TextEmbedder::~TextEmbedder() = default;

const EmbeddingModel* TextEmbedder::ensureModelLoaded(EncodeOptions& options) {
  if (m_loaded.load(std::memory_order_acquire)) return loadedModel(options);
  std::lock_guard lock(m_loadMutex);
  loadModelIfNeeded(options.stop);
  return loadedModel(options);  // still under the lock: another call may be loading
}

void TextEmbedder::loadModelIfNeeded(const std::stop_token& stop) {
  if (m_loaded.load(std::memory_order_relaxed)) return;
  const ModelKind kind = chooseModelKind(m_modelSource);

  std::filesystem::path folder;
  if (m_modelSource.isFolder()) {
    folder = m_modelSource.folderPath();
  } else if (m_fetcher) {
    folder = m_fetcher->fetch(m_modelSource.repositoryId(), stop);
  } else {
    throw SemblantError::loadFailed("No model hub client to fetch " + m_modelSource.repositoryId());
  }

  if (kind == ModelKind::Bert)
    m_bertModel = std::make_unique<BertEmbeddingModel>(folder);
  else if (kind == ModelKind::Model2Vec)
    m_model2vecModel = m_loader(EmbeddingModelKind::Model2Vec, folder);
  else
    m_staticEmbeddingsModel = m_loader(EmbeddingModelKind::StaticEmbeddings, folder);
  // A loader that gave no model leaves nothing loaded, so the next call tries again.
  if (m_bertModel || m_model2vecModel || m_staticEmbeddingsModel)
    m_loaded.store(true, std::memory_order_release);
}

const EmbeddingModel* TextEmbedder::loadedModel(EncodeOptions& options) const {
  if (m_model2vecModel) {
    options.normalize = false;  // the store normalises every vector itself
    return m_model2vecModel.get();
  }
  if (m_staticEmbeddingsModel) {
    options.normalize = true;
    return m_staticEmbeddingsModel.get();
  }
  if (m_bertModel) {
    options.normalize = false;
    return m_bertModel.get();
  }
  return nullptr;
}

void TextEmbedder::prepare(std::stop_token stop) {
  if (stop.stop_requested()) throw SemblantError::stopped();
  EncodeOptions options;
  options.stop = stop;
  try {
    ensureModelLoaded(options);
  } catch (...) {
    if (stop.stop_requested()) throw SemblantError::stopped();
    throw;
  }
}

std::int64_t TextEmbedder::dimension() {
  std::lock_guard lock(m_loadMutex);
  if (m_cachedDimension) return *m_cachedDimension;
  loadModelIfNeeded({});
  EncodeOptions options;
  const EmbeddingModel* model = loadedModel(options);
  if (!model) throw SemblantError::invalidInput("No model loaded to detect dimension");
  if (model == m_bertModel.get()) {
    // A BERT model tells its width by the shape of an embedding.
    const std::vector<std::int64_t> shape = model->encode("test", options).shape;
    if (shape.empty())
      throw SemblantError::invalidInput("Could not determine BERT model dimension from shape " +
                                        shapeText(shape));
    m_cachedDimension = shape.back();
    return *m_cachedDimension;
  }
  m_cachedDimension = model->dimension();
  return *m_cachedDimension;
}

std::vector<std::vector<float>> TextEmbedder::embed(const std::vector<std::string>& texts) {
  return embed(texts, std::stop_token());
}

std::vector<std::vector<float>> TextEmbedder::embed(const std::vector<std::string>& texts,
                                                    std::stop_token stop) {
  if (stop.stop_requested()) throw SemblantError::stopped();
  try {
    return embedBatch(texts, stop);
  } catch (...) {
    if (stop.stop_requested()) throw SemblantError::stopped();
    throw;
  }
}

std::vector<std::vector<float>> TextEmbedder::embedBatch(const std::vector<std::string>& texts,
                                                         const std::stop_token& stop) {
  EncodeOptions options;
  options.stop = stop;
  const EmbeddingModel* model = ensureModelLoaded(options);
  if (!model) throw SemblantError::invalidInput("Failed to load model: " + m_modelSource.description());

  const EmbeddingTensor result = model->encodeBatch(texts, options);
  if (result.shape.size() != 2)
    throw SemblantError::invalidInput("Expected shape [N, D], got " + shapeText(result.shape));
  const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(result.shape[0], 0));
  const auto width = static_cast<std::size_t>(std::max<std::int64_t>(result.shape[1], 0));
  // Rows are cut from the values the model returned, never past them, whatever its shape claims.
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(rows);
  for (std::size_t row = 0; row < rows && (row + 1) * width <= result.values.size(); ++row) {
    const auto begin = result.values.begin() + static_cast<std::ptrdiff_t>(row * width);
    embeddings.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(width));
  }
  return embeddings;
}

std::vector<float> TextEmbedder::embed(const std::string& text) {
  EncodeOptions options;
  const EmbeddingModel* model = ensureModelLoaded(options);
  if (!model) throw SemblantError::invalidInput("Failed to load model: " + m_modelSource.description());
  return model->encode(text, options).values;
}

}  // namespace semblant
