#include "platform/base/ByteCountFormatter.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace mindloom::platform {
namespace {

struct UnitForm {
  ByteCountFormatter::Unit unit;
  const char* symbol;
  double size;   // bytes in one unit
  int decimals;  // at most
};

constexpr std::array kUnits = {
    UnitForm{ByteCountFormatter::Bytes, "bytes", 1.0, 0},
    UnitForm{ByteCountFormatter::Kilobytes, "KB", 1e3, 0},
    UnitForm{ByteCountFormatter::Megabytes, "MB", 1e6, 1},
    UnitForm{ByteCountFormatter::Gigabytes, "GB", 1e9, 2},
    UnitForm{ByteCountFormatter::Terabytes, "TB", 1e12, 2},
    UnitForm{ByteCountFormatter::Petabytes, "PB", 1e15, 2},
};

// `value` rounded to `decimals`, without trailing zeros, its whole part grouped by commas.
std::string numberText(double value, int decimals) {
  std::string text = fmt::format("{:.{}f}", value, decimals);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  const std::size_t point = text.find('.');
  const std::size_t digitsStart = text.starts_with('-') ? 1 : 0;
  for (std::size_t position = point == std::string::npos ? text.size() : point; position > digitsStart + 3;) {
    position -= 3;
    text.insert(position, 1, ',');
  }
  return text;
}

double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

}  // namespace

ByteCountFormatter::ByteCountFormatter(unsigned allowedUnits)
    : m_allowedUnits((allowedUnits & AllUnits) == 0 ? AllUnits : (allowedUnits & AllUnits)) {}

std::string ByteCountFormatter::string(std::int64_t byteCount) const {
  if (byteCount == 0) {
    const bool kilobytes = (m_allowedUnits & Kilobytes) != 0 || (m_allowedUnits & Bytes) != 0;
    if (kilobytes) return "Zero KB";
    for (const UnitForm& form : kUnits)
      if (m_allowedUnits & form.unit) return std::string("Zero ") + form.symbol;
  }

  const double magnitude = std::abs(static_cast<double>(byteCount));
  const UnitForm* chosen = nullptr;
  for (const UnitForm& form : kUnits) {
    if (!(m_allowedUnits & form.unit)) continue;
    // A larger unit takes over once the count reaches 1 of it, or once the smaller one would
    // be written as 1000 or more: 999,999 bytes are "1 MB", not "1,000 KB".
    if (!chosen || magnitude / form.size >= 1.0 ||
        rounded(magnitude / chosen->size, chosen->decimals) >= 1000.0)
      chosen = &form;
  }
  const double value = static_cast<double>(byteCount) / chosen->size;
  if (chosen->unit == Bytes) {
    return numberText(value, 0) + (std::abs(byteCount) == 1 ? " byte" : " bytes");
  }
  return numberText(value, chosen->decimals) + ' ' + chosen->symbol;
}

}  // namespace mindloom::platform
