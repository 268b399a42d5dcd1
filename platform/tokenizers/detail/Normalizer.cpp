/*
 * Builds text normalizers from a tokenizer.json "normalizer" object and implements each kind.
 * makeNormalizer reads the type, recursing into Sequence lists with a depth check, and returns one
 * object whose normalize rewrites a UTF-8 string in place; an unknown type throws.
 * keepsCutsAfterWhiteSpace is overridden by the Unicode-form, BERT, Lowercase and Sequence
 * normalizers; a Sequence answers true only when each member does. ICU supplies the normal forms,
 * case mapping and character properties the classes rely on.
 */
#include "platform/tokenizers/detail/Normalizer.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/tokenizers/detail/JsonFields.h"
#include "platform/tokenizers/detail/Replacement.h"
#include "platform/tokenizers/detail/Utf8.h"

namespace mindloom::platform::tokenizers::detail {
namespace {

// ---- Unicode normal forms

class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(const icu::Normalizer2& form) : m_form(form) {}

  void normalize(std::string& text) const override {
    if (isAscii(text)) return;  // ASCII is in every normal form
    UErrorCode status = U_ZERO_ERROR;
    // ICU's check avoids building a copy when the text is already normalized. If the check fails
    // with an error, the full normalization below runs and reports it.
    if (m_form.isNormalizedUTF8(text, status) && U_SUCCESS(status)) return;
    std::string result;
    // The sink appends into `result`, with the input size as a capacity hint.
    icu::StringByteSink<std::string> sink(&result, static_cast<int32_t>(text.size()));
    status = U_ZERO_ERROR;
    // Options 0 and a null edits pointer: a plain normalization with no record of changes.
    m_form.normalizeUTF8(0, text, sink, nullptr, status);
    if (U_FAILURE(status))
      throw TokenizerError(fmt::format("Unicode normalisation failed: {}", u_errorName(status)));
    text = std::move(result);
  }
  // White space and the ASCII after it are starters that compose with nothing before them.
  bool keepsCutsAfterWhiteSpace() const override { return true; }

 private:
  const icu::Normalizer2& m_form;
};

// Any type but "NFC" gets NFKC, and makeNormalizer passes only those two. ICU owns the returned
// instance, which the normalizer keeps by reference.
const icu::Normalizer2& normalForm(const std::string& type) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form =
      type == "NFC" ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || !form)
    throw TokenizerError(
        fmt::format("Unicode normal form {} is not available: {}", type, u_errorName(status)));
  return *form;
}

// ---- BertNormalizer

// The CJK ideograph blocks that BERT surrounds with spaces, so each ideograph is a word.
bool isChineseCharacter(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Tab, newline and carriage return are listed along with every character ICU marks as Unicode
// white space.
bool isBertWhitespace(UChar32 c) { return c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(c); }

// Tab, newline and carriage return count as whitespace, every other "other" (C*) category
// character as a control character to drop.
bool isBertControl(UChar32 c) {
  // These three are kept out of the controls so that cleaning turns them into spaces rather than
  // dropping them.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const int8_t category = u_charType(c);
  return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_UNASSIGNED ||
         category == U_PRIVATE_USE_CHAR || category == U_SURROGATE;
}

// Full lower-case mapping of one code point. Only U+0130 lower-cases to more than one code
// point without a language context.
void appendLowercase(std::string& text, UChar32 c) {
  // u_tolower maps one code point to one, so the two-code-point lowering of U+0130 is written out
  // by hand.
  if (c == 0x130) {
    text += "i\xCC\x87";  // i + U+0307 combining dot above
    return;
  }
  appendCodePoint(text, u_tolower(c));
}

// What clean_text does with each ASCII character, looked up rather than asked of ICU for the
// bulk of a text: drops it (NUL, controls), turns it into a space (white space) or keeps it.
enum class AsciiCleaning : std::uint8_t { Keep, Space, Drop };
const std::array<AsciiCleaning, 128>& asciiCleaning() {
  // Built once, on the first call. Drop is tested before Space, so a character that is both is
  // dropped.
  static const std::array<AsciiCleaning, 128> table = [] {
    std::array<AsciiCleaning, 128> actions{};
    for (UChar32 c = 0; c < 128; ++c)
      actions[static_cast<std::size_t>(c)] = c == 0 || isBertControl(c) ? AsciiCleaning::Drop
                                             : isBertWhitespace(c)      ? AsciiCleaning::Space
                                                                        : AsciiCleaning::Keep;
    return actions;
  }();
  return table;
}

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool cleanText, bool handleChineseCharacters, bool stripAccents, bool lowercase)
      : m_cleanText(cleanText),
        m_handleChineseCharacters(handleChineseCharacters),
        m_stripAccents(stripAccents),
        m_lowercase(lowercase) {}

  void normalize(std::string& text) const override {
    std::string result;
    // The extra eighth leaves room for the spaces put around ideographs.
    result.reserve(text.size() + text.size() / 8);
    // The character pass runs only when cleaning or ideograph handling is on.
    if (m_cleanText || m_handleChineseCharacters) {
      const auto& ascii = asciiCleaning();
      for (std::size_t offset = 0; offset < text.size();) {
        // ASCII goes through the table. With only ideograph handling on, every ASCII byte is kept.
        if (const auto byte = static_cast<unsigned char>(text[offset]); byte < 0x80) {
          ++offset;  // no ASCII character is an ideograph
          const AsciiCleaning action = m_cleanText ? ascii[byte] : AsciiCleaning::Keep;
          if (action != AsciiCleaning::Drop)
            result.push_back(action == AsciiCleaning::Space ? ' ' : char(byte));
          continue;
        }
        const std::size_t start = offset;
        const UChar32 c = nextCodePoint(text, offset);
        if (m_cleanText) {
          // Cleaning drops NUL, U+FFFD and control characters, and turns white space into a single
          // space each.
          if (c == 0 || c == 0xFFFD || isBertControl(c)) continue;
          if (isBertWhitespace(c)) {
            result.push_back(' ');
            continue;
          }
        }
        // Each ideograph gets a space on both sides, so "中a" becomes " 中 a".
        if (m_handleChineseCharacters && isChineseCharacter(c)) {
          result.push_back(' ');
          result.append(text, start, offset - start);
          result.push_back(' ');
          continue;
        }
        result.append(text, start, offset - start);
      }
      // Swapping leaves the old text in `result`; clearing it keeps the capacity for the next
      // pass.
      text.swap(result);
      result.clear();
    }
    // When accents are stripped, lower-casing is done in the same loop and the method returns. The
    // lower-casing below therefore runs only when accents are kept or the text is all ASCII.
    if (m_stripAccents && !isAscii(text)) {
      // Decompose, then drop the non-spacing marks the decomposition split off.
      UErrorCode status = U_ZERO_ERROR;
      const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
      icu::StringByteSink<std::string> sink(&result, static_cast<int32_t>(text.size()));
      // The success check keeps a failed lookup from reaching a null `nfd`.
      if (U_SUCCESS(status)) nfd->normalizeUTF8(0, text, sink, nullptr, status);
      if (U_FAILURE(status))
        throw TokenizerError(fmt::format("Unicode normalisation failed: {}", u_errorName(status)));
      text.clear();
      for (std::size_t offset = 0; offset < result.size();) {
        const std::size_t start = offset;
        const UChar32 c = nextCodePoint(result, offset);
        // "é" decomposes to "e" plus U+0301; the mark is skipped, leaving "e".
        if (u_charType(c) == U_NON_SPACING_MARK) continue;
        if (m_lowercase)
          appendLowercase(text, c);
        else
          text.append(result, start, offset - start);
      }
      return;
    }
    if (m_lowercase) {
      if (isAscii(text)) {
        for (char& c : text)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return;
      }
      // `result` is empty here: the first pass cleared it, and the accent pass returns before this
      // point.
      for (std::size_t offset = 0; offset < text.size();)
        appendLowercase(result, nextCodePoint(text, offset));
      text.swap(result);
    }
  }
  bool keepsCutsAfterWhiteSpace() const override { return true; }

 private:
  const bool m_cleanText;
  const bool m_handleChineseCharacters;
  const bool m_stripAccents;
  const bool m_lowercase;
};

// ---- Lowercase: full Unicode lower-casing, Greek final sigma included

class LowercaseNormalizer final : public Normalizer {
 public:
  void normalize(std::string& text) const override {
    if (isAscii(text)) {
      for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return;
    }
    std::string result;
    icu::StringByteSink<std::string> sink(&result, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    // An empty locale asks for root lower-casing, with no language-specific rules. The whole text
    // is mapped in one call, so a sigma's context is seen.
    icu::CaseMap::utf8ToLower("", 0, text, sink, nullptr, status);
    if (U_FAILURE(status)) throw TokenizerError(fmt::format("lower-casing failed: {}", u_errorName(status)));
    text = std::move(result);
  }
  // A final sigma is told by the letters around it, and white space ends them.
  bool keepsCutsAfterWhiteSpace() const override { return true; }
};

// ---- Replace, Prepend and Strip: the SentencePiece-style rewrites of spaces

class ReplaceNormalizer final : public Normalizer {
 public:
  explicit ReplaceNormalizer(const Json& config)
      : m_replacement(patternField(config, "Replace normalizer"),
                      stringField(config, "content", "Replace normalizer"), "Replace normalizer") {}

  void normalize(std::string& text) const override { m_replacement.apply(text); }

 private:
  const Replacement m_replacement;
};

// Puts its text in front of every non-empty section, even one that already starts with it:
// Llama 2 turns " Hello" into "▁▁Hello" (two markers) where Metaspace would add none.
class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : m_prefix(std::move(prefix)) {}

  void normalize(std::string& text) const override {
    // Empty text stays empty. Any other text gets the prefix, whatever it already starts with.
    if (!text.empty()) text.insert(0, m_prefix);
  }

 private:
  const std::string m_prefix;
};

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : m_left(left), m_right(right) {}

  void normalize(std::string& text) const override {
    std::size_t begin = 0;
    std::size_t end = text.size();
    if (m_left) {
      // Moves `begin` forward one code point at a time while the code point is white space.
      for (std::size_t next = begin; begin < end; begin = next)
        if (!u_isUWhiteSpace(nextCodePoint(text, next))) break;
    }
    if (m_right) {
      while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        if (!u_isUWhiteSpace(nextCodePoint(text, next))) break;
        end = start;
      }
    }
    // An all-white-space text becomes empty, because `begin` meets `end`.
    text = text.substr(begin, end - begin);
  }

 private:
  const bool m_left;
  const bool m_right;
};

// ---- Sequence

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> normalizers)
      : m_normalizers(std::move(normalizers)) {}

  void normalize(std::string& text) const override {
    // Members run in list order, each on the output of the one before.
    for (const auto& normalizer : m_normalizers) normalizer->normalize(text);
  }
  bool keepsCutsAfterWhiteSpace() const override {
    // all_of is true for an empty list, so an empty Sequence changes nothing and answers true.
    return std::all_of(m_normalizers.begin(), m_normalizers.end(),
                       [](const auto& normalizer) { return normalizer->keepsCutsAfterWhiteSpace(); });
  }

 private:
  const std::vector<std::unique_ptr<Normalizer>> m_normalizers;
};

}  // namespace

namespace {

std::unique_ptr<Normalizer> makeNormalizer(const Json& config, int depth) {
  checkNesting(depth, "Sequence normalizer");
  const std::string type = typeOf(config, "normalizer");
  if (type == "BertNormalizer") {
    // Every BertNormalizer flag defaults to true when missing or null.
    const bool lowercase = boolField(config, "lowercase", true, "BertNormalizer");
    // A missing or null strip_accents follows lowercase, as BERT's uncased models expect.
    return std::make_unique<BertNormalizer>(boolField(config, "clean_text", true, "BertNormalizer"),
                                            boolField(config, "handle_chinese_chars", true, "BertNormalizer"),
                                            boolField(config, "strip_accents", lowercase, "BertNormalizer"),
                                            lowercase);
  }
  if (type == "NFC" || type == "NFKC") return std::make_unique<UnicodeNormalizer>(normalForm(type));
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "Replace") return std::make_unique<ReplaceNormalizer>(config);
  if (type == "Prepend")
    return std::make_unique<PrependNormalizer>(stringField(config, "prepend", "Prepend normalizer"));
  if (type == "Strip")
    return std::make_unique<StripNormalizer>(boolField(config, "strip_left", true, "Strip normalizer"),
                                             boolField(config, "strip_right", true, "Strip normalizer"));
  if (type == "Sequence") {
    const Json& list = requiredField(config, "normalizers", "Sequence normalizer");
    if (!list.is_array()) throw TokenizerError("Sequence normalizer \"normalizers\" is not a list");
    std::vector<std::unique_ptr<Normalizer>> normalizers;
    // Each item is built recursively one level deeper; a bad item's error passes through, and
    // nothing is returned.
    for (const Json& item : list) normalizers.push_back(makeNormalizer(item, depth + 1));
    return std::make_unique<SequenceNormalizer>(std::move(normalizers));
  }
  // An unknown normalizer throws, while an unknown decoder is only reported, because Decoder::make
  // returns null.
  throw TokenizerError(fmt::format("unsupported normalizer type '{}'", type));
}

}  // namespace

// The public entry point starts the nesting count at 0.
std::unique_ptr<Normalizer> makeNormalizer(const Json& config) { return makeNormalizer(config, 0); }

}  // namespace mindloom::platform::tokenizers::detail
