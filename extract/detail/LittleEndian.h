#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extract/IngestionError.h"

namespace mindloom::extract::detail {

// Little-endian integers at byte offsets of a binary stream; an offset past the end throws
// IngestionError (ExtractionFailed), as the binary formats' offsets come from the file.
inline std::uint32_t readLittleEndian(std::string_view bytes, std::uint64_t offset, int size) {
  if (offset > bytes.size() || bytes.size() - offset < static_cast<std::uint64_t>(size))
    throw IngestionError::extractionFailed();
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

inline std::uint16_t readU16(std::string_view bytes, std::uint64_t offset) {
  return static_cast<std::uint16_t>(readLittleEndian(bytes, offset, 2));
}

inline std::uint32_t readU32(std::string_view bytes, std::uint64_t offset) {
  return readLittleEndian(bytes, offset, 4);
}

}  // namespace mindloom::extract::detail
