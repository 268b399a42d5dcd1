#include "platform/jinja/detail/JinjaStrings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace mindloom::platform::jinja::detail {
namespace {

bool isContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// One character at `offset`: its code point and its length in bytes. A byte that does not
// start a complete sequence is a character of its own, so every call advances.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  std::size_t length = 1;
  char32_t codePoint = lead;
  if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    codePoint = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    codePoint = lead & 0x1F;
  }
  if (length == 1 || lead >= 0xF8 || offset + length > text.size()) return {lead, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[offset + i]);
    if (!isContinuationByte(byte)) return {lead, 1};
    codePoint = (codePoint << 6) | (byte & 0x3F);
  }
  return {codePoint, length};
}

// What str.isspace() accepts.
bool isPythonWhitespace(char32_t c) {
  static constexpr char32_t kSpaces[] = {0x09, 0x0A, 0x0B, 0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,
                                         0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return (c >= 0x2000 && c <= 0x200A) ||
         std::find(std::begin(kSpaces), std::end(kSpaces), c) != std::end(kSpaces);
}

std::vector<char32_t> codePointsOf(std::string_view text) {
  std::vector<char32_t> result;
  for (std::size_t offset = 0; offset < text.size();) {
    const auto [codePoint, length] = decodeAt(text, offset);
    result.push_back(codePoint);
    offset += length;
  }
  return result;
}

}  // namespace

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size(); ++count) offset += decodeAt(text, offset).second;
  return count;
}

std::size_t nextCharacter(std::string_view text, std::size_t offset) {
  return offset + decodeAt(text, offset).second;
}

std::size_t previousCharacter(std::string_view text, std::size_t end) {
  // The nearest byte before `end` that is no continuation byte starts the character, if it
  // decodes to exactly the bytes up to `end`; else the last byte is a character of its own.
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    if (isContinuationByte(static_cast<unsigned char>(text[end - back]))) continue;
    return decodeAt(text, end - back).second == back ? end - back : end - 1;
  }
  return end - 1;
}

std::size_t findText(std::string_view text, std::string_view part, std::size_t from) {
  // A short part costs std::string_view::find at most its length per position. A long one
  // goes to glibc's memmem, which searches it with the two-way algorithm, in linear time
  // (memmem is not used for all: sanitizers check the whole text on each call, which makes
  // splitting on a short separator quadratic in sanitizer builds).
  constexpr std::size_t kShortPart = 16;
  if (part.size() <= kShortPart) return text.find(part, from);
  if (from > text.size()) return std::string_view::npos;
  const void* found = memmem(text.data() + from, text.size() - from, part.data(), part.size());
  return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data())
               : std::string_view::npos;
}

std::string_view stripText(std::string_view text, StripSide side,
                           std::optional<std::string_view> characters) {
  const std::vector<char32_t> set = characters ? codePointsOf(*characters) : std::vector<char32_t>{};
  const auto strips = [&](char32_t c) {
    return characters ? std::find(set.begin(), set.end(), c) != set.end() : isPythonWhitespace(c);
  };
  std::size_t first = 0;           // offset of the first kept character
  std::size_t last = text.size();  // one past the last kept character
  if (side != StripSide::Right) {
    while (first < last && strips(decodeAt(text, first).first)) first = nextCharacter(text, first);
  }
  if (side != StripSide::Left) {
    while (last > first) {
      const std::size_t previous = previousCharacter(text, last);
      if (!strips(decodeAt(text, previous).first)) break;
      last = previous;
    }
  }
  return text.substr(first, last - first);
}

std::optional<std::vector<std::string>> splitText(std::string_view text,
                                                  std::optional<std::string_view> separator,
                                                  std::int64_t maxSplit, std::size_t maxParts) {
  std::vector<std::string> parts;
  const auto add = [&](std::string_view part) {
    if (parts.size() == maxParts) return false;
    parts.emplace_back(part);
    return true;
  };
  if (separator) {
    std::size_t start = 0;
    while (maxSplit < 0 || static_cast<std::int64_t>(parts.size()) < maxSplit) {
      const std::size_t found = findText(text, *separator, start);
      if (found == std::string_view::npos) break;
      if (!add(text.substr(start, found - start))) return std::nullopt;
      start = found + separator->size();
    }
    if (!add(text.substr(start))) return std::nullopt;
    return parts;
  }
  // Without a separator, runs of whitespace split and leading or trailing runs give no
  // empty parts; once maxSplit is reached the rest is one part, its leading run removed.
  const auto isSpaceAt = [&](std::size_t offset) { return isPythonWhitespace(decodeAt(text, offset).first); };
  std::size_t offset = 0;
  while (offset < text.size()) {
    while (offset < text.size() && isSpaceAt(offset)) offset = nextCharacter(text, offset);
    if (offset == text.size()) break;
    if (maxSplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxSplit) {
      if (!add(stripText(text.substr(offset), StripSide::Right))) return std::nullopt;
      break;
    }
    const std::size_t start = offset;
    while (offset < text.size() && !isSpaceAt(offset)) offset = nextCharacter(text, offset);
    if (!add(text.substr(start, offset - start))) return std::nullopt;
  }
  return parts;
}

std::optional<std::string> replaceText(std::string_view text, std::string_view old,
                                       std::string_view replacement, std::int64_t count,
                                       std::size_t maxBytes) {
  std::string result;
  const auto append = [&](std::string_view piece) {
    if (result.size() + piece.size() > maxBytes) return false;
    result.append(piece);
    return true;
  };
  std::int64_t done = 0;
  if (old.empty()) {
    // Python inserts the replacement before every character and at the end.
    for (std::size_t offset = 0; offset < text.size();) {
      const std::size_t next = nextCharacter(text, offset);
      if ((count < 0 || done++ < count) && !append(replacement)) return std::nullopt;
      if (!append(text.substr(offset, next - offset))) return std::nullopt;
      offset = next;
    }
    if ((count < 0 || done < count) && !append(replacement)) return std::nullopt;
    return result;
  }
  std::size_t start = 0;
  while (count < 0 || done < count) {
    const std::size_t found = findText(text, old, start);
    if (found == std::string_view::npos) break;
    if (!append(text.substr(start, found - start)) || !append(replacement)) return std::nullopt;
    start = found + old.size();
    ++done;
  }
  if (!append(text.substr(start))) return std::nullopt;
  return result;
}

std::string upperText(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

std::string lowerText(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string pythonStringRepr(std::string_view text) {
  const bool hasSingle = text.find('\'') != std::string_view::npos;
  const bool hasDouble = text.find('"') != std::string_view::npos;
  const char quote = hasSingle && !hasDouble ? '"' : '\'';
  std::string result(1, quote);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      result += '\\';
      result += c;
    } else if (c == '\n') {
      result += "\\n";
    } else if (c == '\r') {
      result += "\\r";
    } else if (c == '\t') {
      result += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      result += escaped;
    } else {
      result += c;
    }
  }
  result += quote;
  return result;
}

std::string pythonFloatRepr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back as the same double, as Python's repr chooses them,
  // laid out by its rule: fixed notation for decimal exponents from -4 to 15, else scientific.
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t exponentAt = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, exponentAt);
  const int exponent = std::stoi(std::string(scientific.substr(exponentAt + 1)));
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exponent < -4 || exponent >= 16) {
    std::string result = sign + digits.substr(0, 1);
    if (digits.size() > 1) result += "." + digits.substr(1);
    char exponentText[16];
    std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return result + exponentText;
  }
  const int pointAt = exponent + 1;  // digits before the decimal point
  if (pointAt <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-pointAt), '0') + digits;
  if (static_cast<std::size_t>(pointAt) >= digits.size()) {
    return sign + digits + std::string(static_cast<std::size_t>(pointAt) - digits.size(), '0') + ".0";
  }
  return sign + digits.substr(0, static_cast<std::size_t>(pointAt)) + "." +
         digits.substr(static_cast<std::size_t>(pointAt));
}

std::string jsonQuote(std::string_view text) {
  std::string result = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        result += "\\\"";
        break;
      case '\\':
        result += "\\\\";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '\t':
        result += "\\t";
        break;
      case '\b':
        result += "\\b";
        break;
      case '\f':
        result += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          result += escaped;
        } else {
          result += c;
        }
    }
  }
  result += '"';
  return result;
}

}  // namespace mindloom::platform::jinja::detail
