#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mindloom::platform::tokenizers {

namespace detail {
class AddedTokens;
class Normalizer;
class PreTokenizer;
class TokenizerModel;
}  // namespace detail

class StreamingDecoder;

struct EncodeOptions {
  // Put the BOS token that the post-processor declares (Llama 3's <|begin_of_text|>) in front,
  // unless the ids already start with it: a chat template that writes the BOS text itself
  // then still gives exactly one. Without a declared BOS this does nothing.
  bool addBos = false;
};

struct DecodeOptions {
  // Leave out added tokens marked special (turn markers, BOS, EOS); other added tokens such
  // as Qwen's <think> stay.
  bool skipSpecialTokens = false;
};

// A tokenizer loaded from a tokenizer.json file (the Hugging Face tokenizers format): turns
// text into token ids the way the model it ships with was trained to see them, and ids back
// into text.
//
// The text passes, in order: added tokens found in the raw text; the normalizer; added tokens
// found in the normalised text; the pre-tokenizer; the model, one piece at a time.
// Understood: normalizers BertNormalizer, NFC, NFKC and Sequence; pre-tokenizers
// BertPreTokenizer, Whitespace, Metaspace, Split (by a pattern), ByteLevel and Sequence;
// models WordPiece, Unigram and BPE; the ByteLevel decoder. Of the post-processor only the
// BOS of a TemplateProcessing is used (see EncodeOptions); truncation and padding are not.
//
// Immutable once loaded: any number of threads may encode and decode at once.
class Tokenizer {
 public:
  // Reads a tokenizer.json file; only a regular file of at most kMaxFileBytes is read.
  // Throws TokenizerError naming the file and what is wrong, or the part it cannot handle.
  static Tokenizer fromFile(const std::filesystem::path& file);
  // Reads tokenizer.json text. Throws TokenizerError.
  static Tokenizer fromJson(std::string_view json);

  // tokenizer.json files of real models are a few tens of megabytes at most.
  static constexpr std::uintmax_t kMaxFileBytes = 256u << 20;

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The ids of `text`, without the special tokens a post-processor would put around them
  // unless `options` asks for the BOS. Ill-formed UTF-8 in `text` is read as U+FFFD. Empty
  // text gives no ids (or the BOS alone). Throws TokenizerError only when a pre-tokenizer
  // pattern needs more than its budget on the text (below; the patterns of real files use a
  // quarter of it at most) or reaches PCRE2's limit on memory or stack.
  //
  // Work grows linearly with the text's length for any file, per stage the file lists, with
  // one exception at the end:
  //  - the added-token search and the WordPiece and Unigram models step through a trie at
  //    most 1024 bytes from each byte (vocabulary entries longer than that are never matched);
  //  - BPE merges a piece of n characters in O(n log n);
  //  - a pre-tokenizer pattern (at most 4096 bytes long) may spend 256 units per byte of each
  //    piece it splits, a unit being a step PCRE2's match limit counts or a byte of text shown
  //    to one of its searches. PCRE2 does not count a step's own scan through the text it is
  //    shown, so a pattern made to rescan at every step (such as "(?:a*b|a)*") can still take
  //    time that grows with the square of the text's length before its budget runs out; the
  //    patterns of real files have no such step.
  std::vector<std::int32_t> encode(std::string_view text, const EncodeOptions& options = {}) const;
  // The same, appended to `ids`, so a caller can reuse one vector for many texts.
  void encode(std::string_view text, std::vector<std::int32_t>& ids, const EncodeOptions& options = {}) const;

  // The text of `ids`: added tokens as their text, model tokens through the decoder. Bytes
  // that do not form UTF-8 (a character cut off by the end of the ids) become U+FFFD; ids
  // the tokenizer does not have are left out. Throws TokenizerError when the file declares
  // no decoder this class understands.
  std::string decode(std::span<const std::int32_t> ids, const DecodeOptions& options = {}) const;

  // The id of a token: an added token's, else the model vocabulary's; none when unknown.
  std::optional<std::int32_t> tokenToId(std::string_view token) const;
  // The model's id for text it cannot cover ("[UNK]", "<unk>"), if it has one.
  std::optional<std::int32_t> unknownTokenId() const;
  // The largest id encode() can return; -1 when it can return none.
  std::int32_t maxTokenId() const;
  // The BOS id the post-processor puts in front of a single text; none when it puts none.
  std::optional<std::int32_t> bosTokenId() const { return m_bosId; }

 private:
  Tokenizer();
  void encodeSection(std::string_view raw, bool firstSection, std::vector<std::int32_t>& ids) const;
  friend class StreamingDecoder;
  // Throws TokenizerError unless decode() can run.
  void requireDecoder() const;
  // Appends the bytes `id` stands for, which may be part of a UTF-8 character.
  void appendTokenBytes(std::int32_t id, bool skipSpecialTokens, std::string& bytes) const;

  std::unique_ptr<detail::AddedTokens> m_addedTokens;
  std::unique_ptr<detail::Normalizer> m_normalizer;      // null: text is used as it is
  std::unique_ptr<detail::PreTokenizer> m_preTokenizer;  // null: each section is one piece
  std::unique_ptr<detail::TokenizerModel> m_model;
  std::optional<std::int32_t> m_bosId;
  std::string m_decoderProblem;  // why decode() cannot run; empty when it can
};

}  // namespace mindloom::platform::tokenizers
