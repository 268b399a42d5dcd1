#include "platform/inference/SafetensorsWriter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/inference/InferenceError.h"

namespace mindloom::platform::inference {

void SafetensorsWriter::add(const std::string& name, Dtype dtype, std::vector<std::int64_t> shape,
                            std::span<const std::byte> bytes) {
  if (name == kMetadataKey || std::any_of(m_tensors.begin(), m_tensors.end(),
                                          [&](const Tensor& tensor) { return tensor.name == name; }))
    throw InferenceError(fmt::format("tensor name '{}' is already taken", name));
  std::size_t elements = 1;
  for (const std::int64_t dimension : shape) elements *= static_cast<std::size_t>(dimension);
  if (elements * dtypeInfo(dtype).size != bytes.size())
    throw InferenceError(fmt::format("tensor '{}' has {} bytes, its dtype and shape need {}", name,
                                     bytes.size(), elements * dtypeInfo(dtype).size));
  const std::size_t begin = m_data.size();
  m_data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  m_tensors.push_back(Tensor{name, dtype, std::move(shape), begin, m_data.size()});
}

void SafetensorsWriter::addFloats(const std::string& name, Dtype dtype, std::vector<std::int64_t> shape,
                                  std::span<const float> values) {
  std::vector<std::byte> bytes(values.size() * (dtype == Dtype::F32 ? 4 : 2));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (dtype == Dtype::F32) {
      std::memcpy(bytes.data() + i * 4, &values[i], 4);
    } else if (dtype == Dtype::F16 || dtype == Dtype::BF16) {
      const std::uint16_t half = dtype == Dtype::F16 ? floatToFloat16(values[i]) : floatToBfloat16(values[i]);
      std::memcpy(bytes.data() + i * 2, &half, 2);
    } else {
      throw InferenceError(
          fmt::format("tensor '{}': floats cannot be stored as {}", name, dtypeInfo(dtype).name));
    }
  }
  add(name, dtype, std::move(shape), bytes);
}

void SafetensorsWriter::setMetadata(const std::string& key, const std::string& value) {
  m_metadata[key] = value;
}

std::string SafetensorsWriter::bytes() const {
  nlohmann::json header = nlohmann::json::object();
  if (!m_metadata.empty()) header[std::string(kMetadataKey)] = m_metadata;
  for (const Tensor& tensor : m_tensors)
    header[tensor.name] = {{"dtype", dtypeInfo(tensor.dtype).name},
                           {"shape", tensor.shape},
                           {"data_offsets", {tensor.begin, tensor.end}}};
  std::string headerText = header.dump();
  headerText.append((8 - headerText.size() % 8) % 8, ' ');

  std::string file;
  file.reserve(kLengthPrefixBytes + headerText.size() + m_data.size());
  for (std::size_t i = 0; i < kLengthPrefixBytes; ++i)
    file.push_back(static_cast<char>((static_cast<std::uint64_t>(headerText.size()) >> (8 * i)) & 0xFF));
  file += headerText;
  file += m_data;
  return file;
}

void SafetensorsWriter::write(const std::filesystem::path& file) const {
  const std::string contents = bytes();
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  stream.close();
  if (!stream) throw InferenceError(fmt::format("cannot write {}", file.string()));
}

}  // namespace mindloom::platform::inference
