/*
 * Loads a BERT encoder from a model folder and turns a token sequence into one embedding. It
 * validates config.json, reads the pooling choice, and checks every tensor's shape against the
 * config while the model is built, so a mismatch throws before any encoding. BertTensors resolves
 * each tensor name, adding a "bert." prefix when the checkpoint uses one. encode() then runs the
 * embeddings, each encoder layer (attention, then feed-forward, each followed by a residual add
 * and LayerNorm) and the pooling, on buffers of its own, sharing only the thread pool.
 */
#include "platform/inference/BertModel.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>

#include "platform/inference/InferenceError.h"
#include "platform/inference/Kernels.h"
#include "platform/inference/ModelConfig.h"

namespace mindloom::platform::inference {

namespace {

using Json = nlohmann::json;

// 4 << 20 is 4,194,304 bytes, the most readModelFile may read of either config file.
constexpr std::uintmax_t kMaxConfigBytes = 4 << 20;
// 1 << 24 is 16,777,216; every limit passed to positiveField is at most this, so the checked value
// always fits the int it is cast to.
constexpr std::int64_t kMaxDimension = 1 << 24;

// Rejects a missing key, a non-integer (768.0 is a float in JSON, so it fails too), zero, a
// negative value or one above `limit`.
int positiveField(const Json& root, const char* key, std::int64_t limit) {
  const auto field = root.find(key);
  if (field == root.end() || !field->is_number_integer())
    throw InferenceError(fmt::format("config.json has no integer {}", key));
  const std::int64_t value = field->get<std::int64_t>();
  if (value <= 0 || value > limit)
    throw InferenceError(fmt::format("config.json {} is {}, not between 1 and {}", key, value, limit));
  return static_cast<int>(value);
}

// An absent or null key gives `fallback`, so a missing model_type becomes "" and then fails the
// "bert" check in parse.
std::string stringField(const Json& root, const char* key, const char* fallback) {
  const auto field = root.find(key);
  if (field == root.end() || field->is_null()) return fallback;
  if (!field->is_string()) throw InferenceError(fmt::format("config.json {} is not a string", key));
  return field->get<std::string>();
}

// Checkpoints saved from a task model (BertForMaskedLM and the like) put the encoder under "bert.".
class BertTensors {
 public:
  explicit BertTensors(const SafetensorsReader& file) : m_file(file) {
    // One probe decides the prefix, and every later lookup uses it.
    m_prefix = file.find("bert.embeddings.word_embeddings.weight") ? "bert." : "";
  }

  const SafetensorsTensor& require(const std::string& name) const {
    const SafetensorsTensor* tensor = m_file.find(m_prefix + name);
    if (!tensor) throw InferenceError(fmt::format("model has no tensor '{}{}'", m_prefix, name));
    return *tensor;
  }

  WeightMatrix matrix(const std::string& name, std::int64_t rows, std::int64_t cols) const {
    const SafetensorsTensor& tensor = require(name);
    // Only rows and cols are compared with the config, e.g. word embeddings must be (vocabSize,
    // hiddenSize).
    const WeightMatrix matrix = makeWeightMatrix(tensor, nullptr, nullptr, 0, 0);
    if (matrix.rows != rows || matrix.cols != cols)
      throw InferenceError(fmt::format("tensor '{}{}' has shape [{}]; config.json implies [{}, {}]", m_prefix,
                                       name, fmt::join(tensor.shape, ", "), rows, cols));
    return matrix;
  }

  std::vector<float> vector(const std::string& name, std::int64_t size) const {
    const SafetensorsTensor& tensor = require(name);
    // Needs a float dtype, rank 1 and exactly `size` elements; the values are converted into a
    // vector the caller owns.
    if (!isFloatDtype(tensor.dtype) || tensor.shape.size() != 1 || tensor.shape[0] != size)
      throw InferenceError(
          fmt::format("tensor '{}{}' of dtype {} has shape [{}]; a float vector of {} expected", m_prefix,
                      name, dtypeInfo(tensor.dtype).name, fmt::join(tensor.shape, ", "), size));
    std::vector<float> values(static_cast<std::size_t>(size));
    toFloat(tensor.dtype, tensor.bytes.data(), values);
    return values;
  }

 private:
  const SafetensorsReader& m_file;
  std::string m_prefix;
};

// No file means mean pooling. The error_code overload of exists makes a filesystem error read as
// "missing" rather than throw.
BertPooling readPooling(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "1_Pooling" / "config.json";
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return BertPooling::Mean;
  const Json pooling = Json::parse(readModelFile(file, kMaxConfigBytes), nullptr, false);
  if (pooling.is_discarded() || !pooling.is_object())
    throw InferenceError("1_Pooling/config.json is not a JSON object");
  // A downloaded file: a flag of another type is this file's fault, not a JSON library error.
  const auto flag = [&](const char* key) {
    const auto field = pooling.find(key);
    if (field == pooling.end() || field->is_null()) return false;
    if (!field->is_boolean())
      throw InferenceError(fmt::format("1_Pooling/config.json {} is not a boolean", key));
    return field->get<bool>();
  };
  // CLS is tested first, so a file with both flags true gives Cls.
  if (flag("pooling_mode_cls_token")) return BertPooling::Cls;
  if (flag("pooling_mode_mean_tokens")) return BertPooling::Mean;
  throw InferenceError("1_Pooling/config.json asks for a pooling other than mean or CLS");
}

// Sums in double over the whole row with population variance (divided by size). Example: x = {1,
// 3} gives mean 2, variance 1, so x becomes about {-1, 1} before weight and bias. weight and bias
// need x.size() entries.
void layerNorm(std::span<float> x, std::span<const float> weight, std::span<const float> bias,
               float epsilon) {
  double mean = 0.0;
  for (const float value : x) mean += value;
  mean /= static_cast<double>(x.size());
  double variance = 0.0;
  for (const float value : x) variance += (value - mean) * (value - mean);
  variance /= static_cast<double>(x.size());
  const double scale = 1.0 / std::sqrt(variance + epsilon);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>((x[i] - mean) * scale) * weight[i] + bias[i];
}

// BERT's "gelu" is the exact form with erf, not the tanh approximation.
float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x / std::numbers::sqrt2_v<float>)); }

// rows holds whole rows of bias.size() floats, and each gets the bias added, e.g. 3 tokens x 768
// gives three axpy calls.
void addBias(std::span<float> rows, std::span<const float> bias) {
  for (std::size_t offset = 0; offset < rows.size(); offset += bias.size())
    axpy(1.0f, bias, rows.subspan(offset, bias.size()));
}

}  // namespace

BertConfig BertConfig::parse(std::string_view configJson) {
  // Parsing without exceptions turns malformed JSON into a discarded value, reported here as an
  // InferenceError.
  const Json root = Json::parse(configJson, nullptr, false);
  if (root.is_discarded() || !root.is_object()) throw InferenceError("config.json is not a JSON object");
  const std::string modelType = stringField(root, "model_type", "");
  if (modelType != "bert")
    throw InferenceError(fmt::format("model_type '{}' is not a BERT encoder", modelType));
  const std::string activation = stringField(root, "hidden_act", "gelu");
  if (activation != "gelu")
    throw InferenceError(fmt::format("hidden_act '{}' is not supported; only gelu is", activation));
  const std::string positions = stringField(root, "position_embedding_type", "absolute");
  if (positions != "absolute")
    throw InferenceError(
        fmt::format("position_embedding_type '{}' is not supported; only absolute is", positions));

  BertConfig config;
  config.hiddenSize = positiveField(root, "hidden_size", kMaxDimension);
  // num_hidden_layers is capped at 1024; the other dimensions use kMaxDimension.
  config.layerCount = positiveField(root, "num_hidden_layers", 1024);
  config.headCount = positiveField(root, "num_attention_heads", kMaxDimension);
  config.intermediateSize = positiveField(root, "intermediate_size", kMaxDimension);
  config.vocabSize = positiveField(root, "vocab_size", kMaxDimension);
  config.maxPositions = positiveField(root, "max_position_embeddings", kMaxDimension);
  config.typeVocabSize = positiveField(root, "type_vocab_size", kMaxDimension);
  if (const auto eps = root.find("layer_norm_eps"); eps != root.end()) {
    // The negated comparison rejects zero and negatives; without the key, BertConfig's default
    // epsilon stays.
    if (!eps->is_number() || !(eps->get<double>() > 0.0))
      throw InferenceError("config.json layer_norm_eps is not a positive number");
    config.layerNormEps = eps->get<double>();
  }
  // headDim = hiddenSize / headCount must be whole, e.g. 768 / 12 = 64.
  if (config.hiddenSize % config.headCount != 0)
    throw InferenceError(fmt::format("config.json hidden_size {} is not a multiple of num_attention_heads {}",
                                     config.hiddenSize, config.headCount));
  return config;
}

std::unique_ptr<BertModel> BertModel::load(const std::filesystem::path& folder, int threadCount) {
  // The config is parsed before the pooling file and the weights are opened, so a bad config fails
  // first.
  BertConfig config = BertConfig::parse(readModelFile(folder / "config.json", kMaxConfigBytes));
  const BertPooling pooling = readPooling(folder);
  return std::unique_ptr<BertModel>(
      new BertModel(config, pooling, SafetensorsReader::open(folder / "model.safetensors"), threadCount));
}

BertModel::BertModel(BertConfig config, BertPooling pooling, SafetensorsReader file, int threadCount)
    : m_config(config), m_pooling(pooling), m_file(std::move(file)), m_pool(threadCount) {
  // Built on the member m_file, not the parameter, which has already been moved from.
  const BertTensors tensors(m_file);
  const std::int64_t hidden = m_config.hiddenSize;
  const std::int64_t intermediate = m_config.intermediateSize;
  m_wordEmbeddings = tensors.matrix("embeddings.word_embeddings.weight", m_config.vocabSize, hidden);
  m_positionEmbeddings =
      tensors.matrix("embeddings.position_embeddings.weight", m_config.maxPositions, hidden);
  m_typeEmbeddings =
      tensors.matrix("embeddings.token_type_embeddings.weight", m_config.typeVocabSize, hidden);
  m_embeddingNormWeight = tensors.vector("embeddings.LayerNorm.weight", hidden);
  m_embeddingNormBias = tensors.vector("embeddings.LayerNorm.bias", hidden);
  // Layers are read in order 0 .. layerCount - 1, and any missing or mis-shaped tensor throws out
  // of the constructor.
  for (int index = 0; index < m_config.layerCount; ++index) {
    const std::string prefix = fmt::format("encoder.layer.{}.", index);
    Layer layer;
    layer.query = tensors.matrix(prefix + "attention.self.query.weight", hidden, hidden);
    layer.queryBias = tensors.vector(prefix + "attention.self.query.bias", hidden);
    layer.key = tensors.matrix(prefix + "attention.self.key.weight", hidden, hidden);
    layer.keyBias = tensors.vector(prefix + "attention.self.key.bias", hidden);
    layer.value = tensors.matrix(prefix + "attention.self.value.weight", hidden, hidden);
    layer.valueBias = tensors.vector(prefix + "attention.self.value.bias", hidden);
    layer.attentionOutput = tensors.matrix(prefix + "attention.output.dense.weight", hidden, hidden);
    layer.attentionOutputBias = tensors.vector(prefix + "attention.output.dense.bias", hidden);
    layer.attentionNormWeight = tensors.vector(prefix + "attention.output.LayerNorm.weight", hidden);
    layer.attentionNormBias = tensors.vector(prefix + "attention.output.LayerNorm.bias", hidden);
    // Matrices are (output rows, input cols): up to intermediate from hidden, then back down to
    // hidden.
    layer.intermediate = tensors.matrix(prefix + "intermediate.dense.weight", intermediate, hidden);
    layer.intermediateBias = tensors.vector(prefix + "intermediate.dense.bias", intermediate);
    layer.output = tensors.matrix(prefix + "output.dense.weight", hidden, intermediate);
    layer.outputBias = tensors.vector(prefix + "output.dense.bias", hidden);
    layer.outputNormWeight = tensors.vector(prefix + "output.LayerNorm.weight", hidden);
    layer.outputNormBias = tensors.vector(prefix + "output.LayerNorm.bias", hidden);
    m_layers.push_back(std::move(layer));
  }
}

std::vector<float> BertModel::encode(std::span<const std::int32_t> tokens) {
  // All input is checked before any buffer is allocated or any work starts.
  if (tokens.empty()) throw InferenceError("an encoding needs at least one token");
  if (static_cast<std::int64_t>(tokens.size()) > m_config.maxPositions)
    throw InferenceError(
        fmt::format("{} tokens exceed the model's {} positions", tokens.size(), m_config.maxPositions));
  for (const std::int32_t token : tokens)
    if (token < 0 || token >= m_config.vocabSize)
      throw InferenceError(
          fmt::format("token id {} is outside the vocabulary of {}", token, m_config.vocabSize));

  const std::int64_t n = static_cast<std::int64_t>(tokens.size());
  const std::size_t hidden = static_cast<std::size_t>(m_config.hiddenSize);
  const std::size_t headDim = hidden / static_cast<std::size_t>(m_config.headCount);
  const float epsilon = static_cast<float>(m_config.layerNormEps);
  // Every buffer is local to this call, so concurrent encode() calls share no activations.
  std::vector<float> states(n * hidden);  // (n, hidden)
  std::vector<float> query(states.size()), key(states.size()), value(states.size()), attention(states.size());
  std::vector<float> projected(states.size());
  std::vector<float> inner(static_cast<std::size_t>(n * m_config.intermediateSize));  // (n, intermediate)

  // ---- Embeddings: word + position + token type 0, then LayerNorm
  std::vector<float> row(hidden);
  // Token t takes position embedding t; the maxPositions check keeps t inside the position table.
  for (std::int64_t t = 0; t < n; ++t) {
    const auto state = std::span(states).subspan(t * hidden, hidden);
    dequantizeRow(m_wordEmbeddings, tokens[t], state);
    dequantizeRow(m_positionEmbeddings, t, row);
    axpy(1.0f, row, state);
    dequantizeRow(m_typeEmbeddings, 0, row);
    axpy(1.0f, row, state);
    layerNorm(state, m_embeddingNormWeight, m_embeddingNormBias, epsilon);
  }

  for (const Layer& layer : m_layers) {
    // ---- Self-attention over the whole sequence, then residual and LayerNorm
    matmul(layer.query, states, n, query, m_pool);
    matmul(layer.key, states, n, key, m_pool);
    matmul(layer.value, states, n, value, m_pool);
    addBias(query, layer.queryBias);
    addBias(key, layer.keyBias);
    addBias(value, layer.valueBias);
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    // One work item per (token, head) pair, item = t * headCount + h. Example: 12 heads, item 25
    // gives t = 2, head 1, offset 64 when headDim is 64. There is no mask, so every token attends
    // to all n tokens.
    m_pool.parallelFor(n * m_config.headCount, [&](std::int64_t begin, std::int64_t end) {
      // Allocated once per range of items and reused for each item in it.
      std::vector<float> scores(static_cast<std::size_t>(n));
      for (std::int64_t item = begin; item < end; ++item) {
        const std::int64_t t = item / m_config.headCount;
        const std::size_t offset = static_cast<std::size_t>(item % m_config.headCount) * headDim;
        const auto q = std::span<const float>(query).subspan(t * hidden + offset, headDim);
        for (std::int64_t s = 0; s < n; ++s)
          scores[s] = dot(q, std::span<const float>(key).subspan(s * hidden + offset, headDim)) * scale;
        softmax(scores);
        const auto out = std::span(attention).subspan(t * hidden + offset, headDim);
        // The buffer still holds the previous layer's output, so it is zeroed before the weighted
        // values are summed into it.
        std::fill(out.begin(), out.end(), 0.0f);
        for (std::int64_t s = 0; s < n; ++s)
          axpy(scores[s], std::span<const float>(value).subspan(s * hidden + offset, headDim), out);
      }
    });
    matmul(layer.attentionOutput, attention, n, projected, m_pool);
    addBias(projected, layer.attentionOutputBias);
    // Post-LayerNorm: the residual is added first, then each token's row is normalised.
    axpy(1.0f, projected, states);
    for (std::int64_t t = 0; t < n; ++t)
      layerNorm(std::span(states).subspan(t * hidden, hidden), layer.attentionNormWeight,
                layer.attentionNormBias, epsilon);

    // ---- Feed-forward with GELU, then residual and LayerNorm
    matmul(layer.intermediate, states, n, inner, m_pool);
    addBias(inner, layer.intermediateBias);
    // GELU applies to all n * intermediateSize floats before the down projection.
    for (float& x : inner) x = gelu(x);
    // projected is reused here for the (n, hidden) feed-forward output.
    matmul(layer.output, inner, n, projected, m_pool);
    addBias(projected, layer.outputBias);
    axpy(1.0f, projected, states);
    for (std::int64_t t = 0; t < n; ++t)
      layerNorm(std::span(states).subspan(t * hidden, hidden), layer.outputNormWeight, layer.outputNormBias,
                epsilon);
  }

  // ---- Pooling
  if (m_pooling == BertPooling::Cls) return std::vector<float>(states.begin(), states.begin() + hidden);
  std::vector<float> pooled(hidden, 0.0f);
  // Mean pooling adds each row scaled by 1/n, e.g. 0.25 per row when n = 4.
  for (std::int64_t t = 0; t < n; ++t)
    axpy(1.0f / static_cast<float>(n), std::span(states).subspan(t * hidden, hidden), pooled);
  return pooled;
}

}  // namespace mindloom::platform::inference
