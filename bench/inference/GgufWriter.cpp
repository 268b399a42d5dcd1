/*
 * Encodes GGUF files in two phases: the add calls append metadata entries to an in-memory buffer
 * and record each tensor's size and aligned data offset; writeHeader writes the header, the
 * metadata and the tensor table; writeData then streams tensor bytes in declaration order, padding
 * each tensor out to its recorded offset, and finish checks that nothing is missing. Every add
 * call must come before writeHeader. The quantizers fill Q4_0 and Q8_0 blocks for the caller to
 * pass to writeData.
 */
#include "bench/inference/GgufWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/inference/SafetensorsFormat.h"

namespace mindloom::bench {
namespace {

using mindloom::platform::inference::floatToFloat16;

enum ValueType : std::uint32_t { kUint32 = 4, kInt32 = 5, kFloat32 = 6, kString = 8, kArray = 9 };

template <typename Number>
void append(std::string& out, Number value) {
  // Bytes are copied in host order, so this assert is what keeps the file little-endian.
  static_assert(std::endian::native == std::endian::little, "GGUF is little-endian");
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

void appendString(std::string& out, const std::string& text) {
  append<std::uint64_t>(out, text.size());
  out += text;
}

// Writes the float16 scale low byte first and advances the caller's pointer past it.
void writeBlockScale(std::byte*& out, float scale) {
  const std::uint16_t half = floatToFloat16(scale);
  *out++ = static_cast<std::byte>(half & 0xFF);
  *out++ = static_cast<std::byte>(half >> 8);
}

// For example, 45 with alignment 32 gives 64, and 64 stays 64.
std::int64_t alignUp(std::int64_t value, std::int64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

// A block is a 2-byte scale plus 16 nibble bytes (Q4_0) or 32 int8 values (Q8_0); 4096 columns
// give 128 blocks, which is 2304 or 4352 bytes. A partial last block is not counted.
std::int64_t ggufRowBytes(GgufType type, std::int64_t cols) {
  switch (type) {
    case GgufType::F32:
      return cols * 4;
    case GgufType::F16:
    case GgufType::BF16:
      return cols * 2;
    case GgufType::Q4_0:
      return cols / 32 * 18;
    case GgufType::Q8_0:
      return cols / 32 * 34;
  }
  throw std::runtime_error("GGUF: unknown tensor type");
}

void quantizeQ4_0(std::span<const float> values, std::byte* out) {
  // A partial last block is skipped; out needs values.size() / 32 * 18 bytes.
  for (std::size_t block = 0; block + 32 <= values.size(); block += 32) {
    const float* x = values.data() + block;
    float largest = 0.0f, signedLargest = 0.0f;
    for (int i = 0; i < 32; ++i)
      if (std::abs(x[i]) > largest) {
        largest = std::abs(x[i]);
        signedLargest = x[i];
      }
    // The largest magnitude maps to -8, the one end of the range with no counterpart.
    const float scale = signedLargest / -8.0f;
    // An all-zero block gets inverse 0, so each nibble is 8 and decodes to 0.
    const float inverse = scale != 0.0f ? 1.0f / scale : 0.0f;
    writeBlockScale(out, scale);
    for (int i = 0; i < 16; ++i) {
      // Adding 8.5 and truncating rounds to the nearest level; the sum is at least 0.5, and only
      // the extreme opposite the largest reaches 16, which is clamped to 15. Example: largest -2.0
      // gives scale 0.25 and inverse 4; 1.0 becomes 12.5, is stored as 12 and decodes to 0.25 *
      // (12 - 8) = 1.0.
      const int low = std::min(15, static_cast<int>(static_cast<std::int8_t>(x[i] * inverse + 8.5f)));
      const int high = std::min(15, static_cast<int>(static_cast<std::int8_t>(x[i + 16] * inverse + 8.5f)));
      *out++ = static_cast<std::byte>(low | (high << 4));
    }
  }
}

void quantizeQ8_0(std::span<const float> values, std::byte* out) {
  for (std::size_t block = 0; block + 32 <= values.size(); block += 32) {
    const float* x = values.data() + block;
    float largest = 0.0f;
    for (int i = 0; i < 32; ++i) largest = std::max(largest, std::abs(x[i]));
    // For example, largest 2.54 gives scale 0.02, so 1.0 is stored as 50; values stay within
    // -127..127.
    const float scale = largest / 127.0f;
    const float inverse = scale != 0.0f ? 1.0f / scale : 0.0f;
    writeBlockScale(out, scale);
    for (int i = 0; i < 32; ++i)
      *out++ = static_cast<std::byte>(static_cast<std::int8_t>(std::lround(x[i] * inverse)));
  }
}

// Each add call appends key, type code and value, and bumps the count written in the header;
// duplicate keys are not checked.
void GgufWriter::addString(const std::string& key, const std::string& value) {
  appendString(m_metadata, key);
  append<std::uint32_t>(m_metadata, kString);
  appendString(m_metadata, value);
  ++m_metadataCount;
}

void GgufWriter::addUint32(const std::string& key, std::uint32_t value) {
  appendString(m_metadata, key);
  append<std::uint32_t>(m_metadata, kUint32);
  append(m_metadata, value);
  ++m_metadataCount;
}

void GgufWriter::addFloat32(const std::string& key, float value) {
  appendString(m_metadata, key);
  append<std::uint32_t>(m_metadata, kFloat32);
  append(m_metadata, value);
  ++m_metadataCount;
}

void GgufWriter::addStrings(const std::string& key, const std::vector<std::string>& values) {
  appendString(m_metadata, key);
  append<std::uint32_t>(m_metadata, kArray);
  append<std::uint32_t>(m_metadata, kString);
  append<std::uint64_t>(m_metadata, values.size());
  for (const std::string& value : values) appendString(m_metadata, value);
  ++m_metadataCount;
}

void GgufWriter::addInt32s(const std::string& key, const std::vector<std::int32_t>& values) {
  appendString(m_metadata, key);
  append<std::uint32_t>(m_metadata, kArray);
  append<std::uint32_t>(m_metadata, kInt32);
  append<std::uint64_t>(m_metadata, values.size());
  for (const std::int32_t value : values) append(m_metadata, value);
  ++m_metadataCount;
}

// Vectors (rows 0) count as one row. The offset is the running data size, which then advances by
// the bytes rounded up to the alignment; for example, 40 bytes of F32 advance it by 64.
void GgufWriter::addTensor(const std::string& name, GgufType type, std::int64_t cols, std::int64_t rows) {
  const std::int64_t bytes = ggufRowBytes(type, cols) * std::max<std::int64_t>(rows, 1);
  m_tensors.push_back({name, type, cols, rows, bytes, m_dataBytes});
  m_dataBytes = alignUp(m_dataBytes + bytes, kAlignment);
}

// Counts and tables are written once here, so tensors or metadata added later never reach the
// file.
void GgufWriter::writeHeader(const std::filesystem::path& path) {
  std::string header = "GGUF";
  append<std::uint32_t>(header, 3);
  append<std::uint64_t>(header, m_tensors.size());
  append<std::uint64_t>(header, m_metadataCount);
  header += m_metadata;
  for (const Tensor& tensor : m_tensors) {
    appendString(header, tensor.name);
    append<std::uint32_t>(header, tensor.rows > 0 ? 2 : 1);
    append<std::uint64_t>(header, static_cast<std::uint64_t>(tensor.cols));
    if (tensor.rows > 0) append<std::uint64_t>(header, static_cast<std::uint64_t>(tensor.rows));
    append<std::uint32_t>(header, static_cast<std::uint32_t>(tensor.type));
    append<std::uint64_t>(header, static_cast<std::uint64_t>(tensor.offset));
  }
  // Aligning the end of the header makes the offsets, counted from the start of the data, land on
  // aligned file positions.
  header.resize(static_cast<std::size_t>(alignUp(static_cast<std::int64_t>(header.size()), kAlignment)),
                '\0');
  m_file.open(path, std::ios::binary | std::ios::trunc);
  m_file.write(header.data(), static_cast<std::streamsize>(header.size()));
  if (!m_file) throw std::runtime_error("GGUF: cannot write " + path.string());
}

void GgufWriter::writeData(std::span<const std::byte> bytes) {
  // m_current and m_writtenOfCurrent track progress, so a tensor's data may arrive over several
  // calls, but only in declaration order.
  if (m_current >= m_tensors.size()) throw std::runtime_error("GGUF: more tensor data than declared");
  const Tensor& tensor = m_tensors[m_current];
  if (m_writtenOfCurrent + static_cast<std::int64_t>(bytes.size()) > tensor.bytes)
    throw std::runtime_error("GGUF: too much data for " + tensor.name);
  m_file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  m_writtenOfCurrent += static_cast<std::int64_t>(bytes.size());
  // Zero padding after a complete tensor brings the file to the next tensor's recorded offset.
  if (m_writtenOfCurrent == tensor.bytes) {
    const std::int64_t padding = alignUp(tensor.bytes, kAlignment) - tensor.bytes;
    const char zeros[kAlignment] = {};
    m_file.write(zeros, padding);
    ++m_current;
    m_writtenOfCurrent = 0;
  }
  if (!m_file) throw std::runtime_error("GGUF: writing " + tensor.name + " failed");
}

void GgufWriter::finish() {
  // m_current is the first tensor with missing or partial data.
  if (m_current != m_tensors.size())
    throw std::runtime_error("GGUF: no data for " + m_tensors[m_current].name);
  // Closing flushes the buffer, so late write errors surface here.
  m_file.close();
  if (!m_file) throw std::runtime_error("GGUF: closing the file failed");
}

}  // namespace mindloom::bench
