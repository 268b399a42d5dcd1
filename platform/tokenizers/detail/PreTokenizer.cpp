#include "platform/tokenizers/detail/PreTokenizer.h"

#include <unicode/uchar.h>

#include <optional>

#include "platform/tokenizers/detail/ByteLevel.h"
#include "platform/tokenizers/detail/JsonFields.h"
#include "platform/tokenizers/detail/Regex.h"
#include "platform/tokenizers/detail/Utf8.h"

namespace mindloom::platform::tokenizers::detail {
namespace {

using Piece = PreTokenizedText::Piece;

Piece pieceOf(std::size_t begin, std::size_t end) {
  return Piece{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
}

// ---- BertPreTokenizer: words split at whitespace, each punctuation mark a word of its own

bool isBertPunctuation(UChar32 c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126) ||
         u_ispunct(c);
}

class BertPreTokenizer final : public PreTokenizer {
 public:
  void preTokenize(PreTokenizedText& text, bool) const override {
    std::vector<Piece> pieces;
    pieces.reserve(text.pieces.size() * 4);
    for (const Piece& piece : text.pieces) {
      std::size_t wordStart = piece.begin;
      for (std::size_t offset = piece.begin; offset < piece.end;) {
        const std::size_t start = offset;
        const UChar32 c = nextCodePoint(text.text, offset);
        const bool space = u_isUWhiteSpace(c);
        if (!space && !isBertPunctuation(c)) continue;
        if (wordStart < start) pieces.push_back(pieceOf(wordStart, start));
        if (!space) pieces.push_back(pieceOf(start, offset));
        wordStart = offset;
      }
      if (wordStart < piece.end) pieces.push_back(pieceOf(wordStart, piece.end));
    }
    text.pieces.swap(pieces);
  }
};

// ---- Whitespace: runs of word characters and runs of other non-space characters

enum class CharacterClass { Word, Space, Other };

// Word characters are those of the regular-expression class \w: letters, marks, decimal
// digits, connector punctuation and the joiners.
CharacterClass classify(UChar32 c) {
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
      return CharacterClass::Word;
    return (c == ' ' || (c >= '\t' && c <= '\r')) ? CharacterClass::Space : CharacterClass::Other;
  }
  if (u_isUWhiteSpace(c)) return CharacterClass::Space;
  const std::int32_t mask = U_MASK(u_charType(c));
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL) ||
      (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)))
    return CharacterClass::Word;
  return CharacterClass::Other;
}

class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  void preTokenize(PreTokenizedText& text, bool) const override {
    std::vector<Piece> pieces;
    pieces.reserve(text.pieces.size() * 4);
    for (const Piece& piece : text.pieces) {
      std::size_t runStart = piece.begin;
      CharacterClass runClass = CharacterClass::Space;
      for (std::size_t offset = piece.begin; offset < piece.end;) {
        const std::size_t start = offset;
        const CharacterClass current = classify(nextCodePoint(text.text, offset));
        if (current == runClass) continue;
        if (runClass != CharacterClass::Space) pieces.push_back(pieceOf(runStart, start));
        runStart = start;
        runClass = current;
      }
      if (runClass != CharacterClass::Space) pieces.push_back(pieceOf(runStart, piece.end));
    }
    text.pieces.swap(pieces);
  }
};

// ---- Metaspace: spaces become a visible marker that starts each word

enum class PrependScheme { Always, First, Never };

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(std::string replacement, PrependScheme scheme, bool split)
      : m_replacement(std::move(replacement)), m_scheme(scheme), m_split(split) {}

  void preTokenize(PreTokenizedText& text, bool firstSection) const override {
    PreTokenizedText result;
    result.text.reserve(text.text.size() + text.text.size() / 2 + m_replacement.size());
    bool firstPiece = true;
    for (const Piece& piece : text.pieces) {
      const std::string_view source = text.piece(piece);
      const std::size_t start = result.text.size();
      const bool prepend = m_scheme == PrependScheme::Always ||
                           (m_scheme == PrependScheme::First && firstSection && firstPiece);
      firstPiece = false;
      if (prepend && !source.starts_with(' ') && !source.starts_with(m_replacement))
        result.text += m_replacement;
      for (const char c : source) {
        if (c == ' ')
          result.text += m_replacement;
        else
          result.text.push_back(c);
      }
      if (!m_split) {
        result.pieces.push_back(pieceOf(start, result.text.size()));
        continue;
      }
      // Each marker begins a new piece, so words keep the marker that preceded them.
      std::size_t pieceStart = start;
      std::size_t at = result.text.find(m_replacement, start);
      while (at != std::string::npos) {
        if (at > pieceStart) result.pieces.push_back(pieceOf(pieceStart, at));
        pieceStart = at;
        at = result.text.find(m_replacement, at + m_replacement.size());
      }
      if (pieceStart < result.text.size()) result.pieces.push_back(pieceOf(pieceStart, result.text.size()));
    }
    text = std::move(result);
  }

 private:
  const std::string m_replacement;
  const PrependScheme m_scheme;
  const bool m_split;
};

std::unique_ptr<PreTokenizer> makeMetaspace(const Json& config) {
  const std::string replacement = stringField(config, "replacement", "Metaspace pre_tokenizer");
  // One character, as the format stores it: a longer text would multiply the text's length
  // at every space.
  std::size_t characterEnd = 0;
  if (!replacement.empty()) nextCodePoint(replacement, characterEnd);
  if (replacement.empty() || characterEnd != replacement.size() || replacement == " ")
    throw TokenizerError("Metaspace pre_tokenizer \"replacement\" must be a non-space character");
  // Older files say add_prefix_space where newer ones name a prepend_scheme.
  PrependScheme scheme = boolField(config, "add_prefix_space", true, "Metaspace pre_tokenizer")
                             ? PrependScheme::Always
                             : PrependScheme::Never;
  const auto schemeField = config.find("prepend_scheme");
  if (schemeField != config.end() && !schemeField->is_null()) {
    const std::string name = schemeField->is_string() ? schemeField->get<std::string>() : "";
    if (name == "always")
      scheme = PrependScheme::Always;
    else if (name == "first")
      scheme = PrependScheme::First;
    else if (name == "never")
      scheme = PrependScheme::Never;
    else
      throw TokenizerError(fmt::format("Metaspace pre_tokenizer has unknown prepend_scheme '{}'", name));
  }
  return std::make_unique<MetaspacePreTokenizer>(replacement, scheme,
                                                 boolField(config, "split", true, "Metaspace pre_tokenizer"));
}

// ---- Split: a regular expression's matches and the text between them become pieces

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(std::string_view pattern, bool literal)
      : m_pattern(pattern, literal, "Split pre_tokenizer") {}

  void preTokenize(PreTokenizedText& text, bool) const override {
    std::vector<Piece> pieces;
    pieces.reserve(text.pieces.size() * 4);
    std::vector<Regex::Match> matches;
    for (const Piece& piece : text.pieces) {
      m_pattern.findAll(text.piece(piece), matches);
      std::size_t at = piece.begin;
      for (const Regex::Match& match : matches) {
        if (piece.begin + match.begin > at) pieces.push_back(pieceOf(at, piece.begin + match.begin));
        pieces.push_back(pieceOf(piece.begin + match.begin, piece.begin + match.end));
        at = piece.begin + match.end;
      }
      if (at < piece.end) pieces.push_back(pieceOf(at, piece.end));
    }
    text.pieces.swap(pieces);
  }

 private:
  const Regex m_pattern;
};

std::unique_ptr<PreTokenizer> makeSplit(const Json& config) {
  // Only the form the byte-level BPE files use is understood: matches kept as pieces of
  // their own. Any other would cut words where the model never saw them cut.
  const std::string behavior = stringField(config, "behavior", "Split pre_tokenizer");
  if (behavior != "Isolated")
    throw TokenizerError(fmt::format("unsupported Split pre_tokenizer behavior '{}'", behavior));
  if (boolField(config, "invert", false, "Split pre_tokenizer"))
    throw TokenizerError("unsupported Split pre_tokenizer with \"invert\"");
  const Json& pattern = requiredField(config, "pattern", "Split pre_tokenizer");
  if (pattern.is_object() && pattern.size() == 1) {
    if (const auto regex = pattern.find("Regex"); regex != pattern.end() && regex->is_string())
      return std::make_unique<SplitPreTokenizer>(regex->get_ref<const std::string&>(), /*literal=*/false);
    if (const auto literal = pattern.find("String"); literal != pattern.end() && literal->is_string())
      return std::make_unique<SplitPreTokenizer>(literal->get_ref<const std::string&>(), /*literal=*/true);
  }
  throw TokenizerError("Split pre_tokenizer \"pattern\" is not {\"Regex\": text} or {\"String\": text}");
}

// ---- ByteLevel: bytes become the characters of the byte-level alphabet

// GPT-2's word pattern, used when the pre-tokenizer is asked to split by itself.
constexpr std::string_view kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool addPrefixSpace, bool useRegex) : m_addPrefixSpace(addPrefixSpace) {
    if (useRegex) m_pattern.emplace(kGpt2Pattern, /*literal=*/false, "ByteLevel pre_tokenizer");
  }

  void preTokenize(PreTokenizedText& text, bool) const override {
    PreTokenizedText result;
    result.text.reserve(text.text.size() + text.text.size() / 2 + 1);
    result.pieces.reserve(text.pieces.size());
    std::vector<Regex::Match> matches;
    std::string prefixed;
    for (const Piece& piece : text.pieces) {
      std::string_view source = text.piece(piece);
      if (m_addPrefixSpace && !source.starts_with(' ')) {
        prefixed.assign(1, ' ');
        prefixed.append(source);
        source = prefixed;
      }
      if (m_pattern)
        m_pattern->findAll(source, matches);
      else
        matches.assign(1, {0, source.size()});
      for (const Regex::Match& match : matches) {
        const std::size_t start = result.text.size();
        ByteLevelAlphabet::encode(source.substr(match.begin, match.end - match.begin), result.text);
        result.pieces.push_back(pieceOf(start, result.text.size()));
      }
    }
    text = std::move(result);
  }

 private:
  const bool m_addPrefixSpace;
  std::optional<Regex> m_pattern;  // set once in the constructor
};

// ---- Sequence

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> preTokenizers)
      : m_preTokenizers(std::move(preTokenizers)) {}

  void preTokenize(PreTokenizedText& text, bool firstSection) const override {
    for (const auto& preTokenizer : m_preTokenizers) preTokenizer->preTokenize(text, firstSection);
  }

 private:
  const std::vector<std::unique_ptr<PreTokenizer>> m_preTokenizers;
};

}  // namespace

std::unique_ptr<PreTokenizer> makePreTokenizer(const Json& config) {
  const std::string type = typeOf(config, "pre_tokenizer");
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
  if (type == "Metaspace") return makeMetaspace(config);
  if (type == "Split") return makeSplit(config);
  if (type == "ByteLevel")
    return std::make_unique<ByteLevelPreTokenizer>(
        boolField(config, "add_prefix_space", true, "ByteLevel pre_tokenizer"),
        boolField(config, "use_regex", true, "ByteLevel pre_tokenizer"));
  if (type == "Sequence") {
    const Json& list = requiredField(config, "pretokenizers", "Sequence pre_tokenizer");
    if (!list.is_array()) throw TokenizerError("Sequence pre_tokenizer \"pretokenizers\" is not a list");
    std::vector<std::unique_ptr<PreTokenizer>> preTokenizers;
    for (const Json& item : list) preTokenizers.push_back(makePreTokenizer(item));
    return std::make_unique<SequencePreTokenizer>(std::move(preTokenizers));
  }
  throw TokenizerError(fmt::format("unsupported pre_tokenizer type '{}'", type));
}

}  // namespace mindloom::platform::tokenizers::detail
