#include "platform/embeddings/StaticEmbeddingModel.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/embeddings/EmbeddingError.h"
#include "platform/inference/InferenceError.h"
#include "platform/tokenizers/TokenizerError.h"

namespace mindloom::platform::embeddings {
namespace {

using inference::Dtype;

// config.json of a Model2Vec model is a handful of settings.
constexpr std::uintmax_t kMaxConfigBytes = 1u << 20;

void checkConfig(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) throw EmbeddingError("config.json is missing");
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || size > kMaxConfigBytes) throw EmbeddingError("config.json is larger than 1 MiB");
  std::ifstream stream(file, std::ios::binary);
  const auto config = nlohmann::json::parse(stream, nullptr, /*allow_exceptions=*/false);
  if (!config.is_object()) throw EmbeddingError("config.json is not a JSON object");
}

std::unique_ptr<StaticEmbeddingModel> load(const char* kind, const std::filesystem::path& folder,
                                           const std::filesystem::path& weightsFile,
                                           const StaticEmbeddingModel::TensorNames& names,
                                           const std::filesystem::path& tokenizerFile,
                                           const std::filesystem::path& configFile) {
  try {
    if (!configFile.empty()) checkConfig(configFile);
    return std::make_unique<StaticEmbeddingModel>(tokenizers::Tokenizer::fromFile(tokenizerFile),
                                                  inference::SafetensorsReader::open(weightsFile), names);
  } catch (const std::runtime_error& error) {  // EmbeddingError, InferenceError, TokenizerError
    throw EmbeddingError(
        fmt::format("cannot load {} model from {}: {}", kind, folder.string(), error.what()));
  }
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

bool isIntegerDtype(Dtype dtype) {
  switch (dtype) {
    case Dtype::U8:
    case Dtype::I8:
    case Dtype::U16:
    case Dtype::I16:
    case Dtype::U32:
    case Dtype::I32:
    case Dtype::U64:
    case Dtype::I64:
      return true;
    default:
      return false;
  }
}

template <typename Value>
Value loadValue(const std::byte* data, std::size_t index) {
  Value value;
  std::memcpy(&value, data + index * sizeof(Value), sizeof(Value));
  return value;
}

// Element `index` of a little-endian integer tensor (isIntegerDtype). A U64 past the int64
// range comes back negative, which every range check refuses.
std::int64_t loadInteger(Dtype dtype, const std::byte* data, std::size_t index) {
  switch (dtype) {
    case Dtype::U8:
      return loadValue<std::uint8_t>(data, index);
    case Dtype::I8:
      return loadValue<std::int8_t>(data, index);
    case Dtype::U16:
      return loadValue<std::uint16_t>(data, index);
    case Dtype::I16:
      return loadValue<std::int16_t>(data, index);
    case Dtype::U32:
      return loadValue<std::uint32_t>(data, index);
    case Dtype::I32:
      return loadValue<std::int32_t>(data, index);
    case Dtype::U64:
      return static_cast<std::int64_t>(loadValue<std::uint64_t>(data, index));
    default:  // I64
      return loadValue<std::int64_t>(data, index);
  }
}

// Element `index` of a little-endian F64, F32, F16 or BF16 tensor. Model2Vec writes its token
// weights from NumPy, whose floats are doubles unless converted.
float loadWeight(Dtype dtype, const std::byte* data, std::size_t index) {
  if (dtype == Dtype::F64) return static_cast<float>(loadValue<double>(data, index));
  return inference::loadFloat(dtype, data, index);
}

// sum += scale * the row's values; rows need not be aligned in the mapped file.
void addRow(Dtype dtype, const std::byte* row, float scale, std::span<float> sum) {
  switch (dtype) {
    case Dtype::F32: {
      // Four columns at a time through a local copy: `row` may alias `sum` as far as the
      // compiler knows, which would keep it to one column per step.
      std::size_t column = 0;
      for (; column + 4 <= sum.size(); column += 4) {
        float values[4], totals[4];
        std::memcpy(values, row + column * sizeof(float), sizeof values);
        std::memcpy(totals, &sum[column], sizeof totals);
        for (std::size_t lane = 0; lane < 4; ++lane) totals[lane] += scale * values[lane];
        std::memcpy(&sum[column], totals, sizeof totals);
      }
      for (; column < sum.size(); ++column) sum[column] += scale * loadValue<float>(row, column);
      break;
    }
    case Dtype::F16: {
      // Every half value looked up once: a table read beats the branches of a conversion
      // in this loop, which runs once per token and column.
      static const std::vector<float> kHalfToFloat = [] {
        std::vector<float> table(1u << 16);
        for (std::uint32_t bits = 0; bits < table.size(); ++bits)
          table[bits] = inference::float16ToFloat(static_cast<std::uint16_t>(bits));
        return table;
      }();
      for (std::size_t column = 0; column < sum.size(); ++column)
        sum[column] += scale * kHalfToFloat[loadValue<std::uint16_t>(row, column)];
      break;
    }
    default:  // BF16; the constructor admits nothing else
      for (std::size_t column = 0; column < sum.size(); ++column)
        sum[column] += scale * inference::bfloat16ToFloat(loadValue<std::uint16_t>(row, column));
      break;
  }
}

}  // namespace

StaticEmbeddingModel::StaticEmbeddingModel(tokenizers::Tokenizer tokenizer,
                                           inference::SafetensorsReader weights, const TensorNames& names)
    : m_tokenizer(std::move(tokenizer)), m_weights(std::move(weights)) {
  const auto named = [&](const std::string& name) { return name.empty() ? nullptr : m_weights.find(name); };
  // A tensor this loader does not know may change what the vectors mean; embedding without it
  // would give vectors that look right and are not, so the model is refused instead.
  for (const inference::SafetensorsTensor& tensor : m_weights.tensors()) {
    const bool known = tensor.name == names.table ||
                       (!names.mapping.empty() && tensor.name == names.mapping) ||
                       (!names.weights.empty() && tensor.name == names.weights);
    if (known) continue;
    std::string expected = "'" + names.table + "'";
    for (const std::string* optional : {&names.mapping, &names.weights})
      if (!optional->empty()) expected += ", '" + *optional + "'";
    throw EmbeddingError(
        fmt::format("model.safetensors has an unknown tensor '{}' (expected {})", tensor.name, expected));
  }

  m_table = named(names.table);
  if (!m_table) throw EmbeddingError(fmt::format("model.safetensors has no tensor '{}'", names.table));
  if (!inference::isFloatDtype(m_table->dtype))
    throw EmbeddingError(fmt::format("tensor '{}' has dtype {}, not F32, F16 or BF16", names.table,
                                     inference::dtypeInfo(m_table->dtype).name));
  if (m_table->shape.size() != 2)
    throw EmbeddingError(fmt::format("tensor '{}' is not a (vocabulary, dimension) table", names.table));
  // Checked before anything is sized by them: a header can claim [0, 2^62], which takes no
  // bytes in the file and would make every embedding that wide.
  const std::int64_t rows = m_table->shape[0];
  m_dimension = m_table->shape[1];
  if (rows < 1 || rows > kMaxVocabulary || m_dimension < 1 || m_dimension > kMaxDimension)
    throw EmbeddingError(fmt::format("tensor '{}' has shape {}; a table has 1 to {} rows of 1 to {} values",
                                     names.table, shapeText(m_table->shape), kMaxVocabulary, kMaxDimension));
  m_vocabulary = rows;

  if (const inference::SafetensorsTensor* mapping = named(names.mapping)) {
    if (!isIntegerDtype(mapping->dtype))
      throw EmbeddingError(fmt::format("tensor '{}' has dtype {}, not an integer dtype", names.mapping,
                                       inference::dtypeInfo(mapping->dtype).name));
    if (mapping->shape.size() != 1 || mapping->shape[0] < 1 || mapping->shape[0] > kMaxVocabulary)
      throw EmbeddingError(
          fmt::format("tensor '{}' has shape {}; a mapping has one entry for each of 1 to {} tokens",
                      names.mapping, shapeText(mapping->shape), kMaxVocabulary));
    m_vocabulary = mapping->shape[0];
    m_rowOfToken.resize(static_cast<std::size_t>(m_vocabulary));
    for (std::size_t token = 0; token < m_rowOfToken.size(); ++token) {
      // Rows index the mapped file, so each is checked once here rather than trusted per text.
      const std::int64_t row = loadInteger(mapping->dtype, mapping->bytes.data(), token);
      if (row < 0 || row >= rows)
        throw EmbeddingError(fmt::format("tensor '{}' maps token {} to row {}, outside the {} rows of '{}'",
                                         names.mapping, token, row, rows, names.table));
      m_rowOfToken[token] = static_cast<std::int32_t>(row);
    }
  }

  if (const inference::SafetensorsTensor* tokenWeights = named(names.weights)) {
    if (!inference::isFloatDtype(tokenWeights->dtype) && tokenWeights->dtype != Dtype::F64)
      throw EmbeddingError(fmt::format("tensor '{}' has dtype {}, not F64, F32, F16 or BF16", names.weights,
                                       inference::dtypeInfo(tokenWeights->dtype).name));
    if (tokenWeights->shape != std::vector<std::int64_t>{m_vocabulary})
      throw EmbeddingError(fmt::format("tensor '{}' has shape {}, not one weight for each of the {} tokens",
                                       names.weights, shapeText(tokenWeights->shape), m_vocabulary));
    m_weightOfToken.resize(static_cast<std::size_t>(m_vocabulary));
    for (std::size_t token = 0; token < m_weightOfToken.size(); ++token)
      m_weightOfToken[token] = loadWeight(tokenWeights->dtype, tokenWeights->bytes.data(), token);
  }
  m_unknownId = m_tokenizer.unknownTokenId().value_or(-1);
}

std::unique_ptr<StaticEmbeddingModel> StaticEmbeddingModel::loadModel2Vec(
    const std::filesystem::path& folder) {
  return load("Model2Vec", folder, folder / "model.safetensors",
              {.table = "embeddings", .mapping = "mapping", .weights = "weights"}, folder / "tokenizer.json",
              folder / "config.json");
}

std::unique_ptr<StaticEmbeddingModel> StaticEmbeddingModel::loadStaticEmbeddings(
    const std::filesystem::path& folder) {
  const std::filesystem::path module = folder / "0_StaticEmbedding";
  return load("static embedding", folder, module / "model.safetensors",
              {.table = "embedding.weight", .mapping = "", .weights = ""}, module / "tokenizer.json", {});
}

// ---- Embedding

std::size_t StaticEmbeddingModel::addTokens(std::span<const std::int32_t> ids, const std::stop_token& stop,
                                            std::span<float> sum) const {
  const std::size_t rowBytes =
      static_cast<std::size_t>(m_dimension) * inference::dtypeInfo(m_table->dtype).size;
  std::size_t count = 0;
  for (std::size_t index = 0; index < ids.size(); ++index) {
    if (index % 65536 == 65535 && stop.stop_requested()) throw EmbeddingError("Encoding stopped");
    const std::int32_t id = ids[index];
    // Token ids index rows of the mapped file, so an id past the vocabulary (a tokenizer that
    // does not belong to these weights) is left out like the unknown token, never read.
    if (id == m_unknownId || id >= m_vocabulary) continue;
    const auto token = static_cast<std::size_t>(id);
    const std::size_t row = m_rowOfToken.empty() ? token : static_cast<std::size_t>(m_rowOfToken[token]);
    const float weight = m_weightOfToken.empty() ? 1.0f : m_weightOfToken[token];
    addRow(m_table->dtype, m_table->bytes.data() + row * rowBytes, weight, sum);
    ++count;
  }
  return count;
}

std::size_t StaticEmbeddingModel::addTextTokens(std::string_view text, const EncodeOptions& options,
                                                std::vector<std::int32_t>& ids, std::span<float> sum) const {
  if (m_tokenizer.blockEnd(text, 0) == text.size()) {
    ids.clear();
    m_tokenizer.encode(text, ids, {}, options.stop);
    return addTokens(ids, options.stop, sum);
  }
  // A long text goes a block at a time, so its ids and the tokenizer's copies of it take the
  // memory of a few blocks, not of the text. Threads take the blocks in turn, each summing the
  // vectors of its block's tokens; the blocks' sums are added in the text's order, so the
  // embedding does not depend on the threads.
  std::vector<std::string_view> blocks;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = m_tokenizer.blockEnd(text, start);
    blocks.push_back(text.substr(start, end - start));
    start = end;
  }
  const std::size_t width = sum.size();
  std::vector<float> blockSums(blocks.size() * width, 0.0f);
  std::vector<std::size_t> blockCounts(blocks.size(), 0);
  std::atomic<std::size_t> nextBlock = 0;
  std::atomic<bool> failed = false;
  const auto work = [&] {
    try {
      std::vector<std::int32_t> blockIds;
      for (std::size_t block = nextBlock++; block < blocks.size() && !failed; block = nextBlock++) {
        blockIds.clear();
        m_tokenizer.encode(blocks[block], blockIds, {}, options.stop);
        blockCounts[block] =
            addTokens(blockIds, options.stop, std::span(blockSums).subspan(block * width, width));
      }
    } catch (...) {
      failed = true;  // the other threads take no further block
      throw;
    }
  };
  {
    const std::size_t threads =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::min(kMaxThreads, blocks.size()));
    // Each future waits for its thread when it goes, also when this thread's blocks throw.
    std::vector<std::future<void>> others;
    for (std::size_t thread = 1; thread < threads; ++thread)
      others.push_back(std::async(std::launch::async, work));
    work();
    for (auto& other : others) other.get();
  }
  std::size_t count = 0;
  for (std::size_t block = 0; block < blocks.size(); ++block) {
    for (std::size_t column = 0; column < width; ++column) sum[column] += blockSums[block * width + column];
    count += blockCounts[block];
  }
  return count;
}

void StaticEmbeddingModel::embedInto(std::string_view text, const EncodeOptions& options,
                                     std::vector<std::int32_t>& ids, std::span<float> out) const {
  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t count = addTextTokens(text, options, ids, out);
  if (count > 1)
    for (float& value : out) value /= static_cast<float>(count);
  if (!options.normalize) return;
  double squares = 0.0;
  for (const float value : out) squares += static_cast<double>(value) * value;
  if (squares == 0.0) return;  // nothing to scale: a text without known tokens stays zero
  const auto scale = static_cast<float>(1.0 / std::sqrt(squares));
  for (float& value : out) value *= scale;
}

EmbeddingTensor StaticEmbeddingModel::encode(std::string_view text, const EncodeOptions& options) const {
  EmbeddingTensor result{{m_dimension}, std::vector<float>(static_cast<std::size_t>(m_dimension))};
  std::vector<std::int32_t> ids;
  embedInto(text, options, ids, result.values);
  return result;
}

EmbeddingTensor StaticEmbeddingModel::encodeBatch(std::span<const std::string> texts,
                                                  const EncodeOptions& options) const {
  const auto width = static_cast<std::size_t>(m_dimension);
  EmbeddingTensor result{{static_cast<std::int64_t>(texts.size()), m_dimension},
                         std::vector<float>(texts.size() * width)};
  std::vector<std::int32_t> ids;  // one scratch vector for the whole batch
  for (std::size_t row = 0; row < texts.size(); ++row)
    embedInto(texts[row], options, ids, std::span(result.values).subspan(row * width, width));
  return result;
}

}  // namespace mindloom::platform::embeddings
