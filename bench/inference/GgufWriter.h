#pragma once

// GGUF (version 3), the single-file model format of llama.cpp, written for the bench's peer.
// All numbers are little-endian. A file is:
//   header:   "GGUF", uint32 version = 3, uint64 tensor count, uint64 metadata count
//   metadata: per entry a string key, a uint32 value type and the value; a string is a uint64
//             byte length and UTF-8 bytes, an array a uint32 element type, a uint64 count and
//             the elements
//   tensors:  per tensor its string name, uint32 dimension count, uint64 sizes innermost first
//             (a matrix of `rows` x `cols` is {cols, rows}), uint32 element type, uint64
//             offset into the data, a multiple of the alignment (general.alignment, default 32)
//   padding to the alignment, then the data of each tensor at its offset.
// Quantized types cut each row into blocks of 32 values:
//   Q8_0: float16 d, int8 q[32]; value i is d * q[i]
//   Q4_0: float16 d, uint8 q[16]; value i is d * ((q[i] & 15) - 8) for i < 16 and
//         d * ((q[i - 16] >> 4) - 8) for i >= 16.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace mindloom::bench {

enum class GgufType : std::uint32_t { F32 = 0, F16 = 1, Q4_0 = 2, Q8_0 = 8, BF16 = 30 };

// Bytes of one row of `cols` values (a multiple of 32 for the quantized types).
std::int64_t ggufRowBytes(GgufType type, std::int64_t cols);

// Writes `values` (a multiple of 32 of them) as Q4_0 or Q8_0 blocks to `out`, each block's
// scale from its largest magnitude, as llama.cpp's own quantizer makes them.
void quantizeQ4_0(std::span<const float> values, std::byte* out);
void quantizeQ8_0(std::span<const float> values, std::byte* out);

// Metadata and tensors are declared first, then the file is written in one pass: writeHeader,
// and each tensor's data in the order declared. Throws std::runtime_error when the data of a
// tensor has the wrong size, comes out of order, or the file cannot be written.
class GgufWriter {
 public:
  void addString(const std::string& key, const std::string& value);
  void addUint32(const std::string& key, std::uint32_t value);
  void addFloat32(const std::string& key, float value);
  void addStrings(const std::string& key, const std::vector<std::string>& values);
  void addInt32s(const std::string& key, const std::vector<std::int32_t>& values);
  // A vector when rows is 0, else a (rows, cols) matrix.
  void addTensor(const std::string& name, GgufType type, std::int64_t cols, std::int64_t rows = 0);

  void writeHeader(const std::filesystem::path& path);
  // The next tensor's data, whole or in consecutive parts of whole rows.
  void writeData(std::span<const std::byte> bytes);
  void finish();

 private:
  struct Tensor {
    std::string name;
    GgufType type;
    std::int64_t cols, rows;
    std::int64_t bytes, offset;
  };
  static constexpr std::int64_t kAlignment = 32;

  std::string m_metadata;
  std::uint64_t m_metadataCount = 0;
  std::vector<Tensor> m_tensors;
  std::int64_t m_dataBytes = 0;
  std::ofstream m_file;
  std::size_t m_current = 0;
  std::int64_t m_writtenOfCurrent = 0;
};

}  // namespace mindloom::bench
