#pragma once

#include <cstdint>
#include <string>

namespace mindloom::platform {

// Byte counts as the desktop shows file sizes ("5.5 GB", "512 KB", "1 byte"), standing in for
// the platform's byte-count formatter in its file count style: decimal multiples
// (1 KB = 1000 bytes), the largest allowed unit in which the count is at least 1 (else the
// smallest allowed unit), no decimals for bytes and kilobytes, up to one for megabytes and up
// to two from gigabytes on, trailing zeros dropped, thousands grouped with commas, and
// "Zero KB" for nothing. Written the same in every locale. A value; any thread.
class ByteCountFormatter {
 public:
  enum Unit : unsigned {
    Bytes = 1u << 0,
    Kilobytes = 1u << 1,
    Megabytes = 1u << 2,
    Gigabytes = 1u << 3,
    Terabytes = 1u << 4,
    Petabytes = 1u << 5,
    AllUnits = 0x3Fu,
  };

  // `allowedUnits`: an or-combination of Unit; no unit at all counts as all of them.
  explicit ByteCountFormatter(unsigned allowedUnits = AllUnits);

  std::string string(std::int64_t byteCount) const;

 private:
  const unsigned m_allowedUnits;
};

}  // namespace mindloom::platform
