#include "extract/RtfReader.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "extract/ExtractionLimits.h"
#include "extract/ExtractionStopped.h"
#include "extract/IngestionError.h"
#include "extract/detail/Characters.h"

namespace mindloom::extract {
namespace {

using namespace std::string_view_literals;

// Literal text is decoded in pieces of this size, so a long run never waits whole.
constexpr std::size_t kDecodeChunkBytes = 64 * 1024;

// The stop is looked at after about this many bytes of the document.
constexpr std::size_t kBytesBetweenStops = 64 * 1024;

// Destinations that hold no visible text of the document.
constexpr std::string_view kSkippedDestinations[] = {
    "annotation",
    "atnauthor",
    "atnid",
    "bkmkend",
    "bkmkstart",
    "colorschememapping",
    "colortbl",
    "datastore",
    "docvar",
    "filetbl",
    "fldinst",
    "fonttbl",
    "footer",
    "footerf",
    "footerl",
    "footerr",
    "footnote",
    "generator",
    "header",
    "headerf",
    "headerl",
    "headerr",
    "info",
    "latentstyles",
    "listoverridetable",
    "listtable",
    "objdata",
    "pgdsctbl",
    "pict",
    "revtbl",
    "rsidtbl",
    "stylesheet",
    "tc",
    "template",
    "themedata",
    "userprops",
    "xe",
    "xmlnstbl",
};

struct Symbol {
  std::string_view word;
  char32_t character;
};

// apply searches these in order; paragraph, line, section, page and cell breaks all become a
// newline.
constexpr std::array kSymbols = {
    Symbol{"bullet", U'\u2022'},    Symbol{"emdash", U'\u2014'},  Symbol{"endash", U'\u2013'},
    Symbol{"emspace", U'\u2003'},   Symbol{"enspace", U'\u2002'}, Symbol{"qmspace", U'\u2005'},
    Symbol{"lquote", U'\u2018'},    Symbol{"rquote", U'\u2019'},  Symbol{"ldblquote", U'\u201C'},
    Symbol{"rdblquote", U'\u201D'}, Symbol{"zwj", U'\u200D'},     Symbol{"zwnj", U'\u200C'},
    Symbol{"ltrmark", U'\u200E'},   Symbol{"rtlmark", U'\u200F'}, Symbol{"par", U'\n'},
    Symbol{"line", U'\n'},          Symbol{"sect", U'\n'},        Symbol{"page", U'\n'},
    Symbol{"cell", U'\n'},          Symbol{"nestcell", U'\n'},    Symbol{"tab", U'\t'},
};

// ICU's names for a Windows code page number, tried in order.
std::unique_ptr<UConverter, decltype(&ucnv_close)> openCodePage(int codePage) {
  // Code page 10000 tries "macintosh" first. Any other page, e.g. 1251, tries "windows-1251", then
  // "cp1251", then "ibm-1251".
  std::vector<std::string> names;
  if (codePage == 10000) names.push_back("macintosh");
  names.push_back("windows-" + std::to_string(codePage));
  names.push_back("cp" + std::to_string(codePage));
  names.push_back("ibm-" + std::to_string(codePage));
  for (const std::string& name : names) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name.c_str(), &status);
    if (U_SUCCESS(status)) return {converter, &ucnv_close};
  }
  // When no name opens, windows-1252 is used; if even that fails, flushBytes discards the bytes.
  UErrorCode status = U_ZERO_ERROR;
  return {ucnv_open("windows-1252", &status), &ucnv_close};
}

class RtfParser {
 public:
  RtfParser(std::string_view input, const std::stop_token& stop) : m_input(input), m_stop(stop) {}

  // Returns at the '}' that closes the outermost group, so anything after the document's closing
  // brace is ignored; input cut short returns what was read.
  std::string run() {
    std::size_t nextStopCheck = 0;
    while (m_position < m_input.size()) {
      // nextStopCheck starts at 0, so the stop is looked at before the first byte as well.
      if (m_position >= nextStopCheck) {
        if (m_stop.stop_requested()) throw ExtractionStopped();
        nextStopCheck = m_position + kBytesBetweenStops;
      }
      const char c = m_input[m_position++];
      switch (c) {
        case '{':
          openGroup();
          break;
        case '}':
          if (!closeGroup()) return finish();
          break;
        case '\\':
          controlWord();
          break;
        // Raw line breaks in RTF are not text; line breaks come from \par, \line and the like.
        case '\r':
        case '\n':
          break;
        default:
          textByte(static_cast<unsigned char>(c));
      }
    }
    return finish();
  }

 private:
  struct GroupState {
    bool skipped = false;
    int fallbackCount = 1;  // \ucN
  };

  std::string finish() {
    flushBytes();
    dropUnpairedSurrogate();
    return std::move(m_text);
  }

  void openGroup() {
    // Checked before pushing, so the stack never holds more than kMaxRtfGroupDepth states.
    if (m_groups.size() >= kMaxRtfGroupDepth) throw IngestionError::extractionFailed("document too complex");
    flushBytes();
    m_groups.push_back(m_state);
    // Fallback characters never reach across a brace: the count is cleared at both group
    // boundaries.
    m_fallbackToSkip = 0;
  }

  // False when the document's outermost group has closed.
  bool closeGroup() {
    flushBytes();
    m_fallbackToSkip = 0;
    // A '}' with no open group also ends the document.
    if (m_groups.empty()) return false;
    m_state = m_groups.back();
    m_groups.pop_back();
    return !m_groups.empty();
  }

  void textByte(unsigned char byte) {
    if (m_state.skipped) return;
    if (m_fallbackToSkip > 0) {
      --m_fallbackToSkip;
      return;
    }
    m_bytes += static_cast<char>(byte);
    // A long run is decoded in pieces without flushing the converter, so a double-byte character
    // split at the piece boundary is still joined.
    if (m_bytes.size() >= kDecodeChunkBytes) flushBytes(/*end=*/false);
  }

  void character(char32_t c) {
    if (m_state.skipped) return;
    if (m_fallbackToSkip > 0) {
      --m_fallbackToSkip;
      return;
    }
    // Pending code-page bytes are decoded first, so output keeps the document's order.
    flushBytes();
    dropUnpairedSurrogate();
    detail::appendUtf8(m_text, c);
  }

  void controlWord() {
    // A backslash at the very end of the input is dropped.
    if (m_position >= m_input.size()) return;
    const char first = m_input[m_position];
    if (!isLetter(first)) {
      ++m_position;
      controlSymbol(first);
      return;
    }
    const std::size_t start = m_position;
    // Word letters are capped at 32; letters past that are read afterward as text.
    while (m_position < m_input.size() && isLetter(m_input[m_position]) && m_position - start < 32)
      ++m_position;
    const std::string_view word = m_input.substr(start, m_position - start);
    std::optional<std::int32_t> parameter;
    bool negative = false;
    if (m_position < m_input.size() && m_input[m_position] == '-') {
      negative = true;
      ++m_position;
    }
    std::int64_t value = 0;
    std::size_t digits = 0;
    // At most 10 digits, so the value fits int64 before clamping. 9999999999 becomes INT32_MAX,
    // and any further digits are read as text.
    while (m_position < m_input.size() && isDigit(m_input[m_position]) && digits < 10) {
      value = value * 10 + (m_input[m_position] - '0');
      ++m_position;
      ++digits;
    }
    if (digits > 0) {
      value = std::clamp<std::int64_t>(negative ? -value : value, INT32_MIN, INT32_MAX);
      parameter = static_cast<std::int32_t>(value);
    }
    // A single space only ends the word and is not text.
    if (m_position < m_input.size() && m_input[m_position] == ' ') ++m_position;
    apply(word, parameter);
  }

  void controlSymbol(char symbol) {
    switch (symbol) {
      case '\'': {
        // Without two hex digits nothing is output; a valid first digit is still consumed.
        const std::optional<int> byte = hexByte();
        if (byte) textByte(static_cast<unsigned char>(*byte));
        break;
      }
      case '*':
        m_state.skipped = true;
        break;
      case '~':
        character(U'\u00A0');
        break;
      case '_':
        character(U'-');
        break;
      case '\r':
      case '\n':
        character(U'\n');
        break;
      case '\\':
      case '{':
      case '}':
        // Escaped braces and backslashes go through textByte, so skipping and fallback counting
        // apply to them as well.
        textByte(static_cast<unsigned char>(symbol));
        break;
      default:  // \- (optional hyphen), \| and \: (index entries), unknown symbols
        break;
    }
  }

  // Destinations are matched first, then symbols, then words with parameters. Unknown words and
  // parameter-taking words given none are ignored.
  void apply(std::string_view word, std::optional<std::int32_t> parameter) {
    if (std::find(std::begin(kSkippedDestinations), std::end(kSkippedDestinations), word) !=
        std::end(kSkippedDestinations)) {
      m_state.skipped = true;
      return;
    }
    for (const Symbol& symbol : kSymbols) {
      if (symbol.word == word) {
        character(symbol.character);
        return;
      }
    }
    if (word == "u" && parameter) {
      unicodeUnit(static_cast<char16_t>(static_cast<std::uint16_t>(*parameter)));
    } else if (word == "uc" && parameter) {
      m_state.fallbackCount = std::max(0, *parameter);
    } else if (word == "bin" && parameter) {
      // \binN jumps over N raw bytes, at most to the end of the input, so binary data is never
      // read as text or control words.
      flushBytes();
      const std::size_t length = static_cast<std::size_t>(std::max(0, *parameter));
      m_position += std::min(length, m_input.size() - m_position);
    } else if (word == "ansicpg" && parameter) {
      setCodePage(*parameter);
    } else if (word == "ansi") {
      setCodePage(1252);
    } else if (word == "mac") {
      setCodePage(10000);
    } else if (word == "pc") {
      setCodePage(437);
    } else if (word == "pca") {
      setCodePage(850);
    }
  }

  void unicodeUnit(char16_t unit) {
    if (m_state.skipped) return;
    flushBytes();
    // A high surrogate waits for its low half in the next \u.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      dropUnpairedSurrogate();
      m_highSurrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF && m_highSurrogate != 0) {
      detail::appendUtf8(
          m_text, 0x10000 + ((static_cast<char32_t>(m_highSurrogate) - 0xD800) << 10) + (unit - 0xDC00));
      m_highSurrogate = 0;
    } else {
      dropUnpairedSurrogate();
      detail::appendUtf8(m_text, unit);  // a lone low surrogate becomes U+FFFD there
    }
    m_fallbackToSkip = m_state.fallbackCount;
  }

  // A high surrogate followed by anything but its low half stands for nothing readable.
  void dropUnpairedSurrogate() {
    if (m_highSurrogate == 0) return;
    detail::appendUtf8(m_text, U'\uFFFD');
    m_highSurrogate = 0;
  }

  std::optional<int> hexByte() {
    int value = 0;
    for (int i = 0; i < 2; ++i) {
      if (m_position >= m_input.size()) return std::nullopt;
      const char c = m_input[m_position];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return std::nullopt;
      ++m_position;
      value = value * 16 + digit;
    }
    return value;
  }

  void setCodePage(int codePage) {
    // Pending bytes are decoded in the old code page before switching; the new converter is opened
    // only when bytes next need it.
    if (codePage == m_codePage) return;
    flushBytes();
    m_codePage = codePage;
    m_converter.reset();
  }

  // Decodes the bytes waiting for the code page. `end` is false only for a long run of text
  // decoded in pieces, where a double-byte character may continue in the next piece.
  void flushBytes(bool end = true) {
    if (m_bytes.empty()) return;
    dropUnpairedSurrogate();
    if (!m_converter) m_converter = openCodePage(m_codePage);
    if (!m_converter) {
      m_bytes.clear();
      return;
    }
    std::u16string units;
    const char* source = m_bytes.data();
    const char* const sourceLimit = m_bytes.data() + m_bytes.size();
    std::array<UChar, 4096> buffer;
    UErrorCode status;
    do {
      status = U_ZERO_ERROR;
      UChar* target = buffer.data();
      ucnv_toUnicode(m_converter.get(), &target, buffer.data() + buffer.size(), &source, sourceLimit, nullptr,
                     end, &status);
      units.append(reinterpret_cast<const char16_t*>(buffer.data()),
                   static_cast<std::size_t>(target - buffer.data()));
    } while (status == U_BUFFER_OVERFLOW_ERROR);
    // After a conversion error the converter is reset, so the next run does not begin with
    // leftover state; the units already decoded are kept.
    if (U_FAILURE(status)) ucnv_resetToUnicode(m_converter.get());
    detail::appendUtf16(m_text, units);
    m_bytes.clear();
  }

  static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  const std::string_view m_input;
  // Held by reference: the parser lives only within readRtf's call, while the caller's token is
  // alive.
  const std::stop_token& m_stop;
  std::size_t m_position = 0;
  std::vector<GroupState> m_groups;
  GroupState m_state;
  std::string m_text;
  // Bytes of the code page not yet decoded: a double-byte character may span two \'hh.
  std::string m_bytes;
  // Windows-1252 until \ansicpg, \mac, \pc or \pca says otherwise.
  int m_codePage = 1252;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> m_converter{nullptr, &ucnv_close};
  int m_fallbackToSkip = 0;
  // 0 means no high surrogate is waiting, since 0 is never a surrogate.
  char16_t m_highSurrogate = 0;
};

}  // namespace

std::string readRtf(std::string_view bytes, const std::stop_token& stop) {
  // Input that does not begin with "{\rtf" is refused before parsing.
  if (!bytes.starts_with("{\\rtf")) throw IngestionError::extractionFailed("damaged or incomplete document");
  return RtfParser(bytes, stop).run();
}

}  // namespace mindloom::extract
