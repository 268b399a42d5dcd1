/*
 * Builds the per-token decoding pipeline from a tokenizer.json "decoder" object and runs it.
 * Decoder::read walks the config, recursing into Sequence lists, and appends a DecoderStep for
 * each understood type to m_steps in file order. A Fuse only sets m_fused; after it, Strips go to
 * m_textStrips for use on the whole text, and any other type is refused. appendToken copies one
 * token, lets each step rewrite it in turn with the same `added` flag and index, and appends the
 * result. The clean-up rules table is shared by the WordPiece step and cleanUpTokenizationSpaces.
 */
#include "platform/tokenizers/detail/Decoder.h"

#include <optional>
#include <utility>

#include "platform/tokenizers/detail/ByteLevel.h"
#include "platform/tokenizers/detail/JsonFields.h"
#include "platform/tokenizers/detail/Replacement.h"
#include "platform/tokenizers/detail/Utf8.h"

namespace mindloom::platform::tokenizers::detail {

// One step of the decoder: rewrites one token.
class DecoderStep {
 public:
  virtual ~DecoderStep() = default;
  // Rewrites `token` in place; `index` is the token's position in the sequence counted from 0,
  // which some steps use to treat the first token differently.
  virtual void apply(std::string& token, bool added, std::size_t index) const = 0;
};

namespace {

// Replaces every `from` in `text` by `to`, left to right, as a single pass.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // When `from` does not occur, the text is left as it is and no copy is made.
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string result;
  std::size_t copied = 0;
  // Each search resumes after the last replacement, so inserted text is never searched again and
  // matches never overlap: replacing "aa" by "a" in "aaaa" gives "aa", not "a".
  for (; at != std::string::npos; at = text.find(from, copied)) {
    result.append(text, copied, at - copied);
    result += to;
    copied = at + from.size();
  }
  result.append(text, copied, std::string::npos);
  text = std::move(result);
}

// Applied in this order, each rule over the whole text before the next one.
constexpr std::pair<std::string_view, std::string_view> kCleanUpRules[] = {
    {" .", "."},     {" ?", "?"},   {" !", "!"},   {" ,", ","},     {" ' ", "'"},
    {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
};

// The WordPiece decoder's clean-up has one rule more, after " 'm".
void wordPieceCleanUp(std::string& text) {
  for (const auto& [from, to] : kCleanUpRules) {
    replaceAll(text, from, to);
    if (from == " 'm") replaceAll(text, " do not", " don't");
  }
}

// The one character a Strip takes off, as UTF-8.
std::string stripContent(const Json& config) {
  // Exactly one code point is required: nextCodePoint reads one from offset 0, a negative result
  // means invalid bytes, and `end` must then reach the end. "ab" fails because `end` stops at 1.
  const std::string content = stringField(config, "content", "Strip decoder");
  std::size_t end = 0;
  if (content.empty() || nextCodePoint(content, end) < 0 || end != content.size())
    throw TokenizerError("Strip decoder \"content\" is not one character");
  return content;
}

// A missing or null count is 0, so nothing is stripped on that side; a negative or fractional
// number throws.
std::size_t countField(const Json& config, const char* key) {
  const auto field = config.find(key);
  if (field == config.end() || field->is_null()) return 0;
  if (!field->is_number_unsigned())
    throw TokenizerError(fmt::format("Strip decoder \"{}\" is not a count", key));
  return field->get<std::size_t>();
}

// ---- The steps

class ByteLevelStep final : public DecoderStep {
 public:
  // An added token is text already and is left alone; any other is mapped from the byte alphabet
  // back to raw bytes, which may end partway through a UTF-8 character.
  void apply(std::string& token, bool added, std::size_t) const override {
    if (added) return;
    std::string bytes;
    ByteLevelAlphabet::decode(token, bytes);
    token = std::move(bytes);
  }
};

class ReplaceStep final : public DecoderStep {
 public:
  explicit ReplaceStep(const Json& config)
      : m_literal(patternField(config, "Replace decoder").literal),
        m_replacement(patternField(config, "Replace decoder"),
                      stringField(config, "content", "Replace decoder"), "Replace decoder") {}

  void apply(std::string& token, bool, std::size_t) const override {
    // A regular expression runs on whole characters only; bytes of an earlier step may not be.
    if (!m_literal && !isAscii(token)) token = repairedUtf8(token);
    m_replacement.apply(token);
  }

 private:
  const bool m_literal;
  const Replacement m_replacement;
};

class ByteFallbackStep final : public DecoderStep {
 public:
  void apply(std::string& token, bool, std::size_t) const override {
    // Only the exact six-byte form "<0xNN>" is rewritten, and only when both digits are hex;
    // "<0x41>" gives high 4, low 1, one byte of 4*16+1 = 65. "<0x4G>" and any other token stay
    // unchanged.
    if (token.size() != 6 || !token.starts_with("<0x") || token[5] != '>') return;
    const int high = hexDigit(token[3]);
    const int low = hexDigit(token[4]);
    if (high >= 0 && low >= 0) token.assign(1, static_cast<char>(high * 16 + low));
  }

 private:
  // Accepts either case; -1 for anything else makes apply leave the token unchanged.
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
};

class StripStep final : public DecoderStep {
 public:
  StripStep(std::string content, std::size_t start, std::size_t stop)
      : m_content(std::move(content)), m_start(start), m_stop(stop) {}

  void apply(std::string& token, bool, std::size_t) const override {
    std::size_t begin = 0;
    // Takes up to m_start copies of the character off the front, stopping at the first position
    // that is not one.
    for (std::size_t n = 0; n < m_start && token.compare(begin, m_content.size(), m_content) == 0; ++n)
      begin += m_content.size();
    std::size_t end = token.size();
    // The `end >= begin + size` test keeps the two ends from meeting, so no copy is taken twice.
    // With content "_", start 1 and stop 2, "__a_" gives begin 1 and end 3, leaving "_a".
    for (std::size_t n = 0; n < m_stop && end >= begin + m_content.size() &&
                            token.compare(end - m_content.size(), m_content.size(), m_content) == 0;
         ++n)
      end -= m_content.size();
    token = token.substr(begin, end - begin);
  }

 private:
  const std::string m_content;
  const std::size_t m_start;
  const std::size_t m_stop;
};

// The marker back to a space; the space the pre-tokenizer put before the first word goes.
class MetaspaceStep final : public DecoderStep {
 public:
  MetaspaceStep(std::string replacement, bool dropFirstSpace)
      : m_replacement(std::move(replacement)), m_dropFirstSpace(dropFirstSpace) {}

  // Every marker becomes a space, but only the first token loses its leading space. With
  // dropFirstSpace, "▁Hello" gives "Hello" at index 0 and " Hello" at index 1.
  void apply(std::string& token, bool, std::size_t index) const override {
    replaceAll(token, m_replacement, " ");
    if (index == 0 && m_dropFirstSpace && token.starts_with(' ')) token.erase(0, 1);
  }

 private:
  const std::string m_replacement;
  const bool m_dropFirstSpace;
};

// A token with the continuation prefix joins the one before; any other but the first is a
// new word, after a space.
class WordPieceStep final : public DecoderStep {
 public:
  WordPieceStep(std::string prefix, bool cleanUp) : m_prefix(std::move(prefix)), m_cleanUp(cleanUp) {}

  // The first token gets no space and keeps any prefix. Later tokens: "##ing" becomes "ing" and
  // "world" becomes " world". Clean-up sees one token at a time, including the space just added,
  // so "." at index 2 becomes " ." and then ".".
  void apply(std::string& token, bool, std::size_t index) const override {
    if (index != 0) {
      if (!m_prefix.empty() && token.starts_with(m_prefix))
        token.erase(0, m_prefix.size());
      else
        token.insert(0, 1, ' ');
    }
    if (m_cleanUp) wordPieceCleanUp(token);
  }

 private:
  const std::string m_prefix;
  const bool m_cleanUp;
};

// The replacement must not be empty. A non-null prepend_scheme overrides add_prefix_space: "never"
// keeps the first space, while "always" and "first" drop it. A non-string value is read as "" and
// throws.
std::unique_ptr<DecoderStep> makeMetaspaceStep(const Json& config) {
  const std::string replacement = stringField(config, "replacement", "Metaspace decoder");
  if (replacement.empty()) throw TokenizerError("Metaspace decoder \"replacement\" is empty");
  bool dropFirstSpace = boolField(config, "add_prefix_space", true, "Metaspace decoder");
  if (const auto scheme = config.find("prepend_scheme"); scheme != config.end() && !scheme->is_null()) {
    const std::string name = scheme->is_string() ? scheme->get<std::string>() : "";
    if (name != "always" && name != "first" && name != "never")
      throw TokenizerError(fmt::format("Metaspace decoder has unknown prepend_scheme '{}'", name));
    dropFirstSpace = name != "never";
  }
  return std::make_unique<MetaspaceStep>(replacement, dropFirstSpace);
}

}  // namespace

Decoder::Decoder() = default;
// Defined here, where DecoderStep is a complete type, since destroying the unique_ptr members
// needs it.
Decoder::~Decoder() = default;

// The constructor is private, so this is the only way to build a Decoder. It returns null for an
// unsupported type, and a TokenizerError from read passes through.
std::unique_ptr<Decoder> Decoder::make(const Json& config, std::string& problem) {
  std::unique_ptr<Decoder> decoder(new Decoder());
  if (!decoder->read(config, 0, problem)) return nullptr;
  return decoder;
}

// Nested Sequences flatten into one step list in file order. Reading stops at the first
// unsupported type, with `problem` naming it.
bool Decoder::read(const Json& config, int depth, std::string& problem) {
  checkNesting(depth, "Sequence decoder");
  const std::string type = typeOf(config, "decoder");
  if (type == "Sequence") {
    const Json& list = requiredField(config, "decoders", "Sequence decoder");
    if (!list.is_array()) throw TokenizerError("Sequence decoder \"decoders\" is not a list");
    for (const Json& item : list)
      if (!read(item, depth + 1, problem)) return false;
    return true;
  }
  // A Fuse adds no step. Since m_fused is a member, it also governs later items of an enclosing
  // Sequence.
  if (type == "Fuse") {
    m_fused = true;
    return true;
  }
  if (type == "Strip") {
    std::string content = stripContent(config);
    const std::size_t start = countField(config, "start");
    const std::size_t stop = countField(config, "stop");
    // Before a Fuse a Strip works on each token; after one it is kept for the whole text.
    if (m_fused)
      m_textStrips.push_back({std::move(content), start, stop});
    else
      m_steps.push_back(std::make_unique<StripStep>(std::move(content), start, stop));
    return true;
  }
  std::unique_ptr<DecoderStep> step;
  if (type == "ByteLevel")
    step = std::make_unique<ByteLevelStep>();
  else if (type == "Replace")
    step = std::make_unique<ReplaceStep>(config);
  else if (type == "ByteFallback")
    step = std::make_unique<ByteFallbackStep>();
  else if (type == "Metaspace")
    step = makeMetaspaceStep(config);
  else if (type == "WordPiece")
    step = std::make_unique<WordPieceStep>(
        config.contains("prefix") ? stringField(config, "prefix", "WordPiece decoder") : "##",
        boolField(config, "cleanup", true, "WordPiece decoder"));
  // An unknown type is reported as plainly unsupported even after a Fuse.
  if (!step) {
    problem = fmt::format("unsupported decoder type '{}'", type);
    return false;
  }
  // Once fused, the tokens are one text; a step there would see token boundaries that are gone.
  if (m_fused) {
    problem = fmt::format("unsupported decoder type '{}' after a Fuse", type);
    return false;
  }
  m_steps.push_back(std::move(step));
  return true;
}

// The token is copied so the steps can rewrite it. The result is appended, so the caller builds up
// its bytes across calls, possibly ending mid-character.
void Decoder::appendToken(std::string_view token, bool added, std::size_t index, std::string& bytes) const {
  std::string text(token);
  for (const auto& step : m_steps) step->apply(text, added, index);
  bytes += text;
}

// The same table as the WordPiece clean-up, without its extra " do not" rule.
void cleanUpTokenizationSpaces(std::string& text) {
  for (const auto& [from, to] : kCleanUpRules) replaceAll(text, from, to);
}

}  // namespace mindloom::platform::tokenizers::detail
