/*
 * Locates a model folder's safetensors shards, opens them, and builds ModelWeights with shapes
 * checked against a ModelConfig. shardFiles takes the shard list from the index's weight_map when
 * the folder has an index, and otherwise from every safetensors file present, in sorted order.
 * fromFiles moves the opened readers into the result first and only then indexes their tensors by
 * name in a TensorSource. TensorSource's matrix and vector lookups fetch and check each tensor a
 * layer needs.
 */
#include "platform/inference/ModelWeights.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/inference/InferenceError.h"
#include "platform/inference/ModelFolder.h"

namespace mindloom::platform::inference {

namespace {

using Json = nlohmann::json;

constexpr const char* kIndexFile = "model.safetensors.index.json";
// Index files list one line per tensor; even the largest models stay near a megabyte.
constexpr std::uintmax_t kMaxIndexBytes = 64 << 20;

// A shard name comes from a downloaded file, so it must name a file directly inside the
// folder. Symbolic links are not resolved: the hub's cache links every file to a blob
// stored outside the snapshot folder.
void checkShardName(const std::string& name) {
  // Rejects empty, ".", ".." and any name holding a slash, backslash or NUL. The string_view is
  // given length 3 because a plain literal would stop at its NUL. "model-00001.safetensors"
  // passes; "../x.safetensors" and "sub/x.safetensors" throw.
  const bool plainName = !name.empty() && name != "." && name != ".." &&
                         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
  if (!plainName)
    throw InferenceError(
        fmt::format("{} names shard '{}', which is not a file in the model folder", kIndexFile, name));
}

std::vector<std::filesystem::path> shardFiles(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path indexFile = findModelFile(folder, kIndexFile);
  if (std::filesystem::exists(indexFile, error)) {
    const Json index = Json::parse(readModelFile(indexFile, kMaxIndexBytes), nullptr, false);
    if (index.is_discarded() || !index.is_object() || !index.contains("weight_map") ||
        !index["weight_map"].is_object())
      throw InferenceError(fmt::format("{} has no weight_map object", kIndexFile));
    // Many tensors map to the same shard; the set keeps each name once, in sorted order.
    std::set<std::string> names;
    for (const auto& [tensor, shard] : index["weight_map"].items()) {
      if (!shard.is_string())
        throw InferenceError(
            fmt::format("{} maps tensor '{}' to something other than a file name", kIndexFile, tensor));
      checkShardName(shard.get<std::string>());
      names.insert(shard.get<std::string>());
    }
    std::vector<std::filesystem::path> files;
    for (const std::string& name : names) files.push_back(folder / name);
    return files;
  }
  // Without an index, every safetensors file of the folder holds part of the model, as in
  // single-file repositories (model.safetensors) and older MLX ones (weights.00.safetensors).
  std::vector<std::filesystem::path> files;
  // The error code keeps listing and type checks from throwing; a failure is reported after the
  // loop rather than mid-listing.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (hasSafetensorsExtension(entry.path()) && entry.is_regular_file(error)) files.push_back(entry.path());
  }
  if (error)
    throw InferenceError(fmt::format("cannot list model folder {}: {}", folder.string(), error.message()));
  // Sorted so shards open in the same order whatever order the directory lists them in.
  std::sort(files.begin(), files.end());
  if (files.empty())
    throw InferenceError(
        fmt::format("model folder {} has neither model.safetensors nor {}", folder.string(), kIndexFile));
  return files;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Looks tensors up by name across the files and checks them against the config.
class TensorSource {
 public:
  // Holds pointers to tensors inside the readers, so files must outlive this object and stay
  // unmoved. A name found in two files throws rather than letting one shadow the other.
  TensorSource(const std::vector<SafetensorsReader>& files, const ModelConfig& config) : m_config(config) {
    for (const SafetensorsReader& file : files)
      for (const SafetensorsTensor& tensor : file.tensors())
        if (!m_tensors.emplace(tensor.name, &tensor).second)
          throw InferenceError(fmt::format("tensor '{}' appears in more than one file", tensor.name));
  }

  const SafetensorsTensor* find(const std::string& name) const {
    const auto found = m_tensors.find(name);
    return found == m_tensors.end() ? nullptr : found->second;
  }

  const SafetensorsTensor& require(const std::string& name) const {
    const SafetensorsTensor* tensor = find(name);
    if (!tensor) throw InferenceError(fmt::format("model has no tensor '{}'", name));
    return *tensor;
  }

  // A linear module's weight, quantized when the file has its scales.
  WeightMatrix matrix(const std::string& module, std::int64_t rows, std::int64_t cols) const {
    // The weight is always required. The presence of scales alone selects the quantized path,
    // which then also requires biases and takes bits and group size from the config.
    const SafetensorsTensor& weight = require(module + ".weight");
    const SafetensorsTensor* scales = find(module + ".scales");
    WeightMatrix matrix;
    if (scales) {
      const QuantizationSettings quantization = m_config.quantizationFor(module);
      matrix = makeWeightMatrix(weight, scales, &require(module + ".biases"), quantization.bits,
                                quantization.groupSize);
    } else {
      matrix = makeWeightMatrix(weight, nullptr, nullptr, 0, 0);
    }
    // A quantized tensor's stored shape need not match the matrix it holds, so the check uses the
    // built matrix's rows and cols, and the message gives both.
    if (matrix.rows != rows || matrix.cols != cols)
      throw InferenceError(
          fmt::format("tensor '{}.weight' of shape {} holds a ({}, {}) matrix; config.json implies ({}, {})",
                      module, shapeText(weight.shape), matrix.rows, matrix.cols, rows, cols));
    return matrix;
  }

  std::vector<float> vector(const std::string& name, std::int64_t size) const {
    const SafetensorsTensor& tensor = require(name);
    // Any float dtype is accepted and converted element by element with loadFloat. The shape must
    // be one-dimensional with exactly `size` entries.
    if (!isFloatDtype(tensor.dtype))
      throw InferenceError(fmt::format("tensor '{}' has dtype {}; F32, F16 or BF16 expected", name,
                                       dtypeInfo(tensor.dtype).name));
    if (tensor.shape.size() != 1 || tensor.shape[0] != size)
      throw InferenceError(fmt::format("tensor '{}' has shape {}; config.json implies [{}]", name,
                                       shapeText(tensor.shape), size));
    std::vector<float> values(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = loadFloat(tensor.dtype, tensor.bytes.data(), i);
    return values;
  }

 private:
  const ModelConfig& m_config;
  std::map<std::string, const SafetensorsTensor*, std::less<>> m_tensors;
};

}  // namespace

ModelWeights ModelWeights::load(const std::filesystem::path& folder, const ModelConfig& config) {
  std::vector<SafetensorsReader> files;
  for (const std::filesystem::path& file : shardFiles(folder)) files.push_back(SafetensorsReader::open(file));
  return fromFiles(std::move(files), config);
}

ModelWeights ModelWeights::fromFiles(std::vector<SafetensorsReader> files, const ModelConfig& config) {
  ModelWeights weights;
  // The readers are moved into the result before TensorSource is built, so its pointers refer to
  // the tensors that weights keeps.
  weights.m_files = std::move(files);
  const TensorSource source(weights.m_files, config);

  const std::int64_t hidden = config.hiddenSize;
  // Attention widths are heads times head dimension. They differ from hidden when config.json
  // gives head_dim, which is why o_proj maps queryDim back to hidden.
  const std::int64_t queryDim = config.queryDim();
  const std::int64_t kvDim = config.kvDim();
  const std::int64_t intermediate = config.intermediateSize;

  weights.embedding = source.matrix("model.embed_tokens", config.vocabSize, hidden);
  weights.layers.resize(static_cast<std::size_t>(config.layerCount));
  // Each layer's tensors are named model.layers.N.…; any missing tensor or mismatched shape stops
  // the load with InferenceError.
  for (int layer = 0; layer < config.layerCount; ++layer) {
    DecoderLayerWeights& w = weights.layers[static_cast<std::size_t>(layer)];
    const std::string prefix = fmt::format("model.layers.{}.", layer);
    const std::string attention = prefix + "self_attn.";
    w.attentionNorm = source.vector(prefix + "input_layernorm.weight", hidden);
    w.query = source.matrix(attention + "q_proj", queryDim, hidden);
    w.key = source.matrix(attention + "k_proj", kvDim, hidden);
    w.value = source.matrix(attention + "v_proj", kvDim, hidden);
    w.output = source.matrix(attention + "o_proj", hidden, queryDim);
    // Optional tensors are looked up only when the config says the architecture has them;
    // otherwise they are not read at all.
    if (config.qkvBias) {
      w.queryBias = source.vector(attention + "q_proj.bias", queryDim);
      w.keyBias = source.vector(attention + "k_proj.bias", kvDim);
      w.valueBias = source.vector(attention + "v_proj.bias", kvDim);
    }
    if (config.outputBias) w.outputBias = source.vector(attention + "o_proj.bias", hidden);
    if (config.qkNorm) {
      w.queryNorm = source.vector(attention + "q_norm.weight", config.headDim);
      w.keyNorm = source.vector(attention + "k_norm.weight", config.headDim);
    }
    w.mlpNorm = source.vector(prefix + "post_attention_layernorm.weight", hidden);
    w.gate = source.matrix(prefix + "mlp.gate_proj", intermediate, hidden);
    w.up = source.matrix(prefix + "mlp.up_proj", intermediate, hidden);
    w.down = source.matrix(prefix + "mlp.down_proj", hidden, intermediate);
  }
  weights.finalNorm = source.vector("model.norm.weight", hidden);
  // With tied embeddings the output head is assigned from the embedding matrix, and no lm_head
  // tensor is required.
  weights.outputHead =
      config.tieWordEmbeddings ? weights.embedding : source.matrix("lm_head", config.vocabSize, hidden);
  return weights;
}

// Sums the matrices a token multiplies by: the output head and each layer's seven projections. The
// embedding is left out, as a token reads only one row of it; norm and bias vectors are not
// counted.
std::int64_t ModelWeights::bytesReadPerToken() const {
  std::int64_t bytes = outputHead.byteCount();
  for (const DecoderLayerWeights& w : layers)
    for (const WeightMatrix* matrix : {&w.query, &w.key, &w.value, &w.output, &w.gate, &w.up, &w.down})
      bytes += matrix->byteCount();
  return bytes;
}

}  // namespace mindloom::platform::inference
