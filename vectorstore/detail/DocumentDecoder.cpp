#include "vectorstore/detail/DocumentDecoder.h"

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/base/JsonCoding.h"
#include "vectorstore/detail/LargeText.h"

namespace semblant::detail {
namespace {

// Text longer than this is copied into a buffer reserved for the rest of the file at once,
// and the caller hears of the progress every kReleaseStep bytes; shorter text is measured
// first and reserved exactly, so that many small documents carry no slack.
constexpr std::size_t kLongText = 1 << 20;
constexpr std::size_t kReleaseStep = 16 << 20;

// The one-pass reader. Every method returns false for anything it does not take; the caller
// then parses the bytes again with the general parser, which decides what they mean.
class DirectReader {
 public:
  DirectReader(std::string_view bytes, const std::function<void(std::size_t)>& consumed)
      : m_begin(bytes.data()), m_p(bytes.data()), m_end(bytes.data() + bytes.size()), m_consumed(consumed) {}

  bool read(SemblantDocument& document) {
    bool hasId = false, hasText = false, hasEmbedding = false, hasCreatedAt = false;
    std::string idText;
    double createdAt = 0;
    std::string key;
    skipSpace();
    if (!take('{')) return false;
    for (;;) {
      skipSpace();
      if (!readString(key)) return false;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      if (key == "id") {
        if (hasId || !readString(idText)) return false;
        hasId = true;
      } else if (key == "text") {
        if (hasText || !readString(document.text, true)) return false;
        hasText = true;
      } else if (key == "embedding") {
        if (hasEmbedding || !readNumbers(document.embedding)) return false;
        hasEmbedding = true;
      } else if (key == "createdAt") {
        if (hasCreatedAt || !readNumber(createdAt)) return false;
        hasCreatedAt = true;
      } else {
        return false;
      }
      skipSpace();
      if (take(',')) continue;
      if (take('}')) break;
      return false;
    }
    skipSpace();
    if (m_p != m_end || !hasId || !hasText || !hasEmbedding || !hasCreatedAt) return false;
    const auto id = Uuid::fromString(idText);
    const auto time = mindloom::platform::checkedTimestampFromReferenceSeconds(createdAt);
    if (!id || !time) return false;
    document.id = *id;
    document.createdAt = *time;
    return true;
  }

 private:
  void skipSpace() {
    while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) ++m_p;
  }
  bool take(char c) {
    if (m_p == m_end || *m_p != c) return false;
    ++m_p;
    return true;
  }

  // The closing quote of the string whose first character is at m_p: the first quote not
  // preceded by an odd run of backslashes.
  const char* closingQuote() const {
    const char* from = m_p;
    for (;;) {
      const auto* quote =
          static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(m_end - from)));
      if (!quote) return nullptr;
      std::size_t backslashes = 0;
      for (const char* q = quote; q > m_p && q[-1] == '\\'; --q) ++backslashes;
      if (backslashes % 2 == 0) return quote;
      from = quote + 1;
    }
  }

  bool readString(std::string& out, bool mayBeLong = false) {
    if (!take('"')) return false;
    out.clear();
    const std::size_t rest = static_cast<std::size_t>(m_end - m_p);
    const char* limit = m_end;
    if (mayBeLong && rest > kLongText) {
      reserveLarge(out, rest);
    } else {
      const char* quote = closingQuote();
      if (!quote) return false;
      out.reserve(static_cast<std::size_t>(quote - m_p));
      limit = quote + 1;
    }
    const char* nextRelease = m_p + kReleaseStep;
    for (;;) {
      // A run of plain characters in one copy.
      const char* run = m_p;
      while (m_p < limit) {
        const auto c = static_cast<unsigned char>(*m_p);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++m_p;
      }
      out.append(run, static_cast<std::size_t>(m_p - run));
      if (m_consumed && m_p >= nextRelease) {
        m_consumed(static_cast<std::size_t>(m_p - m_begin));
        nextRelease = m_p + kReleaseStep;
      }
      if (m_p >= limit) return false;
      const auto c = static_cast<unsigned char>(*m_p);
      if (c == '"') {
        ++m_p;
        return true;
      }
      if (c == '\\') {
        if (!readEscape(out)) return false;
      } else if (c >= 0x80) {
        if (!copyUtf8Sequence(out, limit)) return false;
      } else {
        return false;  // a control character must be escaped
      }
    }
  }

  // One UTF-8 sequence as RFC 3629 allows it: no overlong forms, no surrogates, at most U+10FFFF.
  bool copyUtf8Sequence(std::string& out, const char* limit) {
    const auto* s = reinterpret_cast<const unsigned char*>(m_p);
    const std::size_t available = static_cast<std::size_t>(limit - m_p);
    const unsigned char lead = s[0];
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (available < length || s[1] < low || s[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i)
      if (s[i] < 0x80 || s[i] > 0xBF) return false;
    out.append(m_p, length);
    m_p += length;
    return true;
  }

  bool readHex4(unsigned& value) {
    if (m_end - m_p < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *m_p++;
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  bool readEscape(std::string& out) {
    ++m_p;  // the backslash
    if (m_p == m_end) return false;
    const char c = *m_p++;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    unsigned code;
    if (!readHex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate without its high one
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned second;
      if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
      m_p += 2;
      if (!readHex4(second) || second < 0xDC00 || second > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (second - 0xDC00);
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // A number in JSON's grammar, to the nearest double (as the general parser reads it).
  bool readNumber(double& value) {
    const char* start = m_p;
    if (m_p < m_end && *m_p == '-') ++m_p;
    if (m_p == m_end) return false;
    if (*m_p == '0') {
      ++m_p;
    } else if (*m_p >= '1' && *m_p <= '9') {
      while (m_p < m_end && isDigit(*m_p)) ++m_p;
    } else {
      return false;
    }
    if (m_p < m_end && *m_p == '.') {
      ++m_p;
      if (m_p == m_end || !isDigit(*m_p)) return false;
      while (m_p < m_end && isDigit(*m_p)) ++m_p;
    }
    if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
      ++m_p;
      if (m_p < m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
      if (m_p == m_end || !isDigit(*m_p)) return false;
      while (m_p < m_end && isDigit(*m_p)) ++m_p;
    }
    const auto [end, error] = std::from_chars(start, m_p, value);
    return error == std::errc() && end == m_p;
  }

  bool readNumbers(std::vector<float>& values) {
    if (!take('[')) return false;
    values.clear();
    skipSpace();
    if (take(']')) return true;
    for (;;) {
      double value;
      if (!readNumber(value)) return false;
      values.push_back(static_cast<float>(value));
      skipSpace();
      if (take(']')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  const char* const m_begin;
  const char* m_p;
  const char* const m_end;
  const std::function<void(std::size_t)>& m_consumed;
};

}  // namespace

std::optional<SemblantDocument> decodeStoreLayout(std::string_view bytes,
                                                  const std::function<void(std::size_t)>& consumed) {
  SemblantDocument document(Uuid(), {}, {}, Timestamp());
  if (DirectReader(bytes, consumed).read(document)) return document;
  return std::nullopt;
}

SemblantDocument decodeDocument(std::string_view bytes) {
  if (auto document = decodeStoreLayout(bytes, {})) return std::move(*document);
  return nlohmann::json::parse(bytes).get<SemblantDocument>();
}

}  // namespace semblant::detail
