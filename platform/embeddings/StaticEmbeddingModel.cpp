#include "platform/embeddings/StaticEmbeddingModel.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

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
                                           const std::string& tensorName,
                                           const std::filesystem::path& tokenizerFile,
                                           const std::filesystem::path& configFile) {
  try {
    if (!configFile.empty()) checkConfig(configFile);
    return std::make_unique<StaticEmbeddingModel>(tokenizers::Tokenizer::fromFile(tokenizerFile),
                                                  inference::SafetensorsReader::open(weightsFile),
                                                  tensorName);
  } catch (const std::runtime_error& error) {  // EmbeddingError, InferenceError, TokenizerError
    throw EmbeddingError(
        fmt::format("cannot load {} model from {}: {}", kind, folder.string(), error.what()));
  }
}

// sum += the row's values; rows need not be aligned in the mapped file.
void addRow(Dtype dtype, const std::byte* row, std::span<float> sum) {
  switch (dtype) {
    case Dtype::F32:
      for (std::size_t column = 0; column < sum.size(); ++column) {
        float value;
        std::memcpy(&value, row + column * 4, 4);
        sum[column] += value;
      }
      break;
    case Dtype::F16: {
      // Every half value looked up once: a table read beats the branches of a conversion
      // in this loop, which runs once per token and column.
      static const std::vector<float> kHalfToFloat = [] {
        std::vector<float> table(1u << 16);
        for (std::uint32_t bits = 0; bits < table.size(); ++bits)
          table[bits] = inference::float16ToFloat(static_cast<std::uint16_t>(bits));
        return table;
      }();
      for (std::size_t column = 0; column < sum.size(); ++column) {
        std::uint16_t value;
        std::memcpy(&value, row + column * 2, 2);
        sum[column] += kHalfToFloat[value];
      }
      break;
    }
    default:  // BF16; the constructor admits nothing else
      for (std::size_t column = 0; column < sum.size(); ++column) {
        std::uint16_t value;
        std::memcpy(&value, row + column * 2, 2);
        sum[column] += inference::bfloat16ToFloat(value);
      }
      break;
  }
}

}  // namespace

StaticEmbeddingModel::StaticEmbeddingModel(tokenizers::Tokenizer tokenizer,
                                           inference::SafetensorsReader weights,
                                           const std::string& tensorName)
    : m_tokenizer(std::move(tokenizer)), m_weights(std::move(weights)) {
  m_table = m_weights.find(tensorName);
  if (!m_table) throw EmbeddingError(fmt::format("model.safetensors has no tensor '{}'", tensorName));
  if (!inference::isFloatDtype(m_table->dtype))
    throw EmbeddingError(fmt::format("tensor '{}' has dtype {}, not F32, F16 or BF16", tensorName,
                                     inference::dtypeInfo(m_table->dtype).name));
  if (m_table->shape.size() != 2 || m_table->shape[1] == 0)
    throw EmbeddingError(fmt::format("tensor '{}' is not a (vocabulary, dimension) table", tensorName));
  m_rows = m_table->shape[0];
  m_dimension = m_table->shape[1];
  m_unknownId = m_tokenizer.unknownTokenId().value_or(-1);
}

std::unique_ptr<StaticEmbeddingModel> StaticEmbeddingModel::loadModel2Vec(
    const std::filesystem::path& folder) {
  return load("Model2Vec", folder, folder / "model.safetensors", "embeddings", folder / "tokenizer.json",
              folder / "config.json");
}

std::unique_ptr<StaticEmbeddingModel> StaticEmbeddingModel::loadStaticEmbeddings(
    const std::filesystem::path& folder) {
  const std::filesystem::path module = folder / "0_StaticEmbedding";
  return load("static embedding", folder, module / "model.safetensors", "embedding.weight",
              module / "tokenizer.json", {});
}

void StaticEmbeddingModel::embedInto(std::string_view text, const EncodeOptions& options,
                                     std::vector<std::int32_t>& ids, std::span<float> out) const {
  ids.clear();
  m_tokenizer.encode(text, ids);
  std::fill(out.begin(), out.end(), 0.0f);
  const std::size_t rowBytes =
      static_cast<std::size_t>(m_dimension) * inference::dtypeInfo(m_table->dtype).size;
  std::size_t count = 0;
  for (const std::int32_t id : ids) {
    // Token ids index rows of the mapped file, so an id past the table (a tokenizer that does
    // not belong to these weights) is left out like the unknown token, never read.
    if (id == m_unknownId || id >= m_rows) continue;
    addRow(m_table->dtype, m_table->bytes.data() + static_cast<std::size_t>(id) * rowBytes, out);
    ++count;
  }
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
