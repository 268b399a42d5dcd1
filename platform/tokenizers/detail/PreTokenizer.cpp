#include "platform/tokenizers/detail/PreTokenizer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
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

// Whether each ASCII character is white space or punctuation to BertPreTokenizer, looked up
// rather than asked of ICU for the bulk of a text.
enum class BertClass : std::uint8_t { Word, Space, Punctuation };
BertClass bertClass(UChar32 c) {
  static const std::array<BertClass, 128> ascii = [] {
    std::array<BertClass, 128> classes{};
    for (UChar32 byte = 0; byte < 128; ++byte)
      classes[static_cast<std::size_t>(byte)] = u_isUWhiteSpace(byte)     ? BertClass::Space
                                                : isBertPunctuation(byte) ? BertClass::Punctuation
                                                                          : BertClass::Word;
    return classes;
  }();
  if (static_cast<std::uint32_t>(c) < 128) return ascii[static_cast<std::size_t>(c)];
  return u_isUWhiteSpace(c)     ? BertClass::Space
         : isBertPunctuation(c) ? BertClass::Punctuation
                                : BertClass::Word;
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
        const BertClass kind = bertClass(nextCodePoint(text.text, offset));
        const bool space = kind == BertClass::Space;
        if (kind == BertClass::Word) continue;
        if (wordStart < start) pieces.push_back(pieceOf(wordStart, start));
        if (!space) pieces.push_back(pieceOf(start, offset));
        wordStart = offset;
      }
      if (wordStart < piece.end) pieces.push_back(pieceOf(wordStart, piece.end));
    }
    text.pieces.swap(pieces);
  }
  bool cutsAtEverySpace() const override { return true; }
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
  bool cutsAtEverySpace() const override { return true; }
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

// ---- Split: a pattern's matches and the text between them, kept, dropped or joined

// What becomes of the matches ("delimiters"); with "the-final--countdown" split at "-":
enum class SplitBehavior {
  Removed,             // the final countdown
  Isolated,            // the - final - - countdown
  MergedWithPrevious,  // the- final- - countdown
  MergedWithNext,      // the -final - -countdown
  Contiguous,          // the - final -- countdown
};

// The word patterns of byte-level BPE tokenizers, as their tokenizer.json files spell them:
// Llama 3's, Qwen's, GPT-4o's and Mistral's (Nemo). Each ends a piece at the last letter of a
// word and starts the next word's piece at the space before it.
constexpr std::array<std::string_view, 4> kByteLevelWordPatterns = {
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
};

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(const PatternField& pattern, SplitBehavior behavior, bool invert)
      : m_literal(pattern.literal ? pattern.text : std::string()),
        m_behavior(behavior),
        m_invert(invert),
        // Its matches as the pieces, with the text between them kept as pieces or dropped.
        m_byteLevelWords(!pattern.literal &&
                         ((behavior == SplitBehavior::Isolated && !invert) ||
                          (behavior == SplitBehavior::Removed && invert)) &&
                         std::find(kByteLevelWordPatterns.begin(), kByteLevelWordPatterns.end(),
                                   pattern.text) != kByteLevelWordPatterns.end()) {
    if (!pattern.literal) m_regex.emplace(pattern.text, /*literal=*/false, "Split pre_tokenizer");
  }

  bool cutsBeforeSpacedWords() const override { return m_byteLevelWords; }

  void preTokenize(PreTokenizedText& text, bool) const override {
    std::vector<Piece> pieces;
    pieces.reserve(text.pieces.size() * 4);
    std::vector<Regex::Match> matches;
    std::vector<Segment> segments;
    for (const Piece& piece : text.pieces) {
      findAll(text.piece(piece), matches);
      // The piece as alternating runs: matches and the text between them. With invert the
      // pattern describes the pieces to keep, so the text between matches is the delimiter.
      segments.clear();
      std::size_t at = piece.begin;
      for (const Regex::Match& match : matches) {
        if (piece.begin + match.begin > at) segments.push_back({at, piece.begin + match.begin, m_invert});
        segments.push_back({piece.begin + match.begin, piece.begin + match.end, !m_invert});
        at = piece.begin + match.end;
      }
      if (at < piece.end) segments.push_back({at, piece.end, m_invert});
      cut(segments, pieces);
    }
    text.pieces.swap(pieces);
  }

 private:
  struct Segment {
    std::size_t begin;
    std::size_t end;
    bool delimiter;
  };

  void findAll(std::string_view text, std::vector<Regex::Match>& matches) const {
    if (m_regex) {
      m_regex->findAll(text, matches);
      return;
    }
    matches.clear();
    if (m_literal.empty()) return;
    for (std::size_t at = text.find(m_literal); at != std::string_view::npos;
         at = text.find(m_literal, at + m_literal.size()))
      matches.push_back({at, at + m_literal.size()});
  }

  void cut(const std::vector<Segment>& segments, std::vector<Piece>& pieces) const {
    const std::size_t first = pieces.size();
    bool previousDelimiter = false;
    switch (m_behavior) {
      case SplitBehavior::Isolated:
        for (const Segment& s : segments) pieces.push_back(pieceOf(s.begin, s.end));
        return;
      case SplitBehavior::Removed:
        for (const Segment& s : segments)
          if (!s.delimiter) pieces.push_back(pieceOf(s.begin, s.end));
        return;
      case SplitBehavior::Contiguous:
        for (const Segment& s : segments) {
          if (pieces.size() > first && s.delimiter == previousDelimiter)
            pieces.back().end = static_cast<std::uint32_t>(s.end);
          else
            pieces.push_back(pieceOf(s.begin, s.end));
          previousDelimiter = s.delimiter;
        }
        return;
      case SplitBehavior::MergedWithPrevious:
        // A delimiter joins the text before it; one that follows a delimiter stands alone.
        for (const Segment& s : segments) {
          if (pieces.size() > first && s.delimiter && !previousDelimiter)
            pieces.back().end = static_cast<std::uint32_t>(s.end);
          else
            pieces.push_back(pieceOf(s.begin, s.end));
          previousDelimiter = s.delimiter;
        }
        return;
      case SplitBehavior::MergedWithNext:
        // The mirror image: walked from the end, a delimiter joins the text after it.
        for (auto s = segments.rbegin(); s != segments.rend(); ++s) {
          if (pieces.size() > first && s->delimiter && !previousDelimiter)
            pieces.back().begin = static_cast<std::uint32_t>(s->begin);
          else
            pieces.push_back(pieceOf(s->begin, s->end));
          previousDelimiter = s->delimiter;
        }
        std::reverse(pieces.begin() + static_cast<std::ptrdiff_t>(first), pieces.end());
        return;
    }
  }

  const std::string m_literal;   // the pattern when it is plain text
  std::optional<Regex> m_regex;  // the pattern when it is a regular expression; set once
  const SplitBehavior m_behavior;
  const bool m_invert;
  const bool m_byteLevelWords;  // a known byte-level word pattern, its matches the pieces
};

std::unique_ptr<PreTokenizer> makeSplit(const Json& config) {
  const std::string name = stringField(config, "behavior", "Split pre_tokenizer");
  SplitBehavior behavior;
  if (name == "Removed")
    behavior = SplitBehavior::Removed;
  else if (name == "Isolated")
    behavior = SplitBehavior::Isolated;
  else if (name == "MergedWithPrevious")
    behavior = SplitBehavior::MergedWithPrevious;
  else if (name == "MergedWithNext")
    behavior = SplitBehavior::MergedWithNext;
  else if (name == "Contiguous")
    behavior = SplitBehavior::Contiguous;
  else
    throw TokenizerError(fmt::format("unsupported Split pre_tokenizer behavior '{}'", name));
  return std::make_unique<SplitPreTokenizer>(patternField(config, "Split pre_tokenizer"), behavior,
                                             boolField(config, "invert", false, "Split pre_tokenizer"));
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

  // GPT-2's pattern is a byte-level word pattern; a prefix space goes only where a piece has
  // none, and the piece after such a cut has one. Without the pattern the whole section is one
  // piece, whose bytes the model merges across any cut.
  bool cutsBeforeSpacedWords() const override { return m_pattern.has_value(); }
  bool onlyRewritesPieces() const override { return !m_pattern; }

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
  bool cutsAtEverySpace() const override {
    return std::all_of(m_preTokenizers.begin(), m_preTokenizers.end(),
                       [](const auto& preTokenizer) { return preTokenizer->cutsAtEverySpace(); });
  }
  // Each member cuts there too, or only rewrites the pieces one before it has cut.
  bool cutsBeforeSpacedWords() const override {
    bool cut = false;
    for (const auto& preTokenizer : m_preTokenizers) {
      if (preTokenizer->cutsBeforeSpacedWords())
        cut = true;
      else if (!cut || !preTokenizer->onlyRewritesPieces())
        return false;
    }
    return cut;
  }

 private:
  const std::vector<std::unique_ptr<PreTokenizer>> m_preTokenizers;
};

}  // namespace

namespace {

std::unique_ptr<PreTokenizer> makePreTokenizer(const Json& config, int depth) {
  checkNesting(depth, "Sequence pre_tokenizer");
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
    for (const Json& item : list) preTokenizers.push_back(makePreTokenizer(item, depth + 1));
    return std::make_unique<SequencePreTokenizer>(std::move(preTokenizers));
  }
  throw TokenizerError(fmt::format("unsupported pre_tokenizer type '{}'", type));
}

}  // namespace

std::unique_ptr<PreTokenizer> makePreTokenizer(const Json& config) { return makePreTokenizer(config, 0); }

}  // namespace mindloom::platform::tokenizers::detail
