#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/inference/SafetensorsFormat.h"

namespace mindloom::platform::inference {

// Builds a safetensors file in memory: test fixtures use it to make tiny models in the real
// format. Tensors are laid out in the order they are added; the header is padded with spaces
// so the data starts 8-byte aligned, as the format's own writers do.
// Not thread-safe.
class SafetensorsWriter {
 public:
  // Adds a tensor of raw little-endian bytes. Throws InferenceError when the name is taken or
  // the byte count does not match dtype and shape.
  void add(const std::string& name, Dtype dtype, std::vector<std::int64_t> shape,
           std::span<const std::byte> bytes);
  // Adds float values stored as F32, F16 or BF16 (converted, rounding to nearest even).
  // Throws InferenceError for another dtype or a value count that does not match the shape.
  void addFloats(const std::string& name, Dtype dtype, std::vector<std::int64_t> shape,
                 std::span<const float> values);
  void setMetadata(const std::string& key, const std::string& value);

  // The whole file.
  std::string bytes() const;
  // Writes the whole file to `file`. Throws InferenceError when it cannot be written.
  void write(const std::filesystem::path& file) const;

 private:
  struct Tensor {
    std::string name;
    Dtype dtype;
    std::vector<std::int64_t> shape;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Tensor> m_tensors;
  std::string m_data;
  std::map<std::string, std::string> m_metadata;
};

}  // namespace mindloom::platform::inference
