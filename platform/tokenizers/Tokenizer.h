#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mindloom::platform::tokenizers {

namespace detail {
class AddedTokens;
class Decoder;
class Normalizer;
class PostProcessor;
class PreTokenizer;
class TokenizerModel;
}  // namespace detail

class StreamingDecoder;

struct EncodeOptions {
  // Put the special tokens of the post-processor's template around the text, as Hugging
  // Face's add_special_tokens does (Llama 2's "<s>" before it, a BERT-style "[CLS]" before
  // and "[SEP]" after). Throws TokenizerError when the file's post-processor is not
  // understood. A file without a template adds none.
  bool addSpecialTokens = false;
  // Put the BOS token that the post-processor declares (Llama 3's <|begin_of_text|>) in front,
  // unless the ids already start with it: a chat template that writes the BOS text itself
  // then still gives exactly one. Without a declared BOS this does nothing. With
  // addSpecialTokens too, the template's BOS is left out where the text's ids start with it.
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
// found in the normalised text; the pre-tokenizer; the model, one piece at a time; the
// post-processor's template when asked for. Decoding passes the tokens through the decoder,
// then, when the tokenizer_config.json beside the file turns clean_up_tokenization_spaces on,
// drops the spaces before punctuation and contractions (" ." -> ".", " n't" -> "n't").
// Understood: normalizers BertNormalizer, NFC, NFKC, Lowercase, Replace, Prepend, Strip and
// Sequence; pre-tokenizers BertPreTokenizer, Whitespace, Metaspace, Split, ByteLevel and
// Sequence; models WordPiece, Unigram and BPE; the TemplateProcessing post-processor;
// decoders ByteLevel, Replace, ByteFallback, Fuse, Strip, Metaspace, WordPiece and
// Sequence. Truncation and padding are not applied.
//
// Immutable once loaded: any number of threads may encode and decode at once.
class Tokenizer {
 public:
  // Reads a tokenizer.json file, and the tokenizer_config.json beside it when there is one;
  // only regular files of at most kMaxFileBytes are read. Throws TokenizerError naming the
  // file and what is wrong, or the part it cannot handle.
  static Tokenizer fromFile(const std::filesystem::path& file);
  // Reads tokenizer.json text and, unless empty, the tokenizer_config.json text that goes
  // with it. Throws TokenizerError.
  static Tokenizer fromJson(std::string_view json, std::string_view configJson = {});

  // tokenizer.json files of real models are a few tens of megabytes at most.
  static constexpr std::uintmax_t kMaxFileBytes = 256u << 20;

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The ids of `text`, with the special tokens `options` asks for. Ill-formed UTF-8 in `text`
  // is read as U+FFFD. Empty text gives no ids (or the special tokens alone). Throws
  // TokenizerError when special tokens are asked of a post-processor that is not understood,
  // or when a pre-tokenizer pattern needs more than its budget on the text (below; the
  // patterns of real files use a quarter of it at most) or reaches PCRE2's limit on memory or
  // stack.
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
  // The same, looking at `stop` between the pieces the text is cut into: once it is requested,
  // encoding throws TokenizerError "Encoding stopped". The ids never depend on it.
  void encode(std::string_view text, std::vector<std::int32_t>& ids, const EncodeOptions& options,
              const std::stop_token& stop) const;
  // The ids of a pair of texts (a question and a passage), by the template's pair form when
  // special tokens are asked for, else the ids of one after the other. `typeIds`, when
  // given, gets the segment of each id: the template's type_id, else 0 for `first` and 1 for
  // `second`. Throws as encode() does, and when special tokens are asked of a template
  // without a pair form.
  std::vector<std::int32_t> encodePair(std::string_view first, std::string_view second,
                                       const EncodeOptions& options = {},
                                       std::vector<std::int32_t>* typeIds = nullptr) const;

  // The text of `ids`: added tokens and model tokens through the decoder. Bytes that do not
  // form UTF-8 (a character cut off by the end of the ids) become U+FFFD; ids the tokenizer
  // does not have are left out. Throws TokenizerError when the file declares no decoder
  // this class understands.
  std::string decode(std::span<const std::int32_t> ids, const DecodeOptions& options = {}) const;

  // The id of a token: an added token's, else the model vocabulary's; none when unknown.
  std::optional<std::int32_t> tokenToId(std::string_view token) const;
  // The model's id for text it cannot cover ("[UNK]", "<unk>"), if it has one.
  std::optional<std::int32_t> unknownTokenId() const;
  // The largest id encode() can return; -1 when it can return none.
  std::int32_t maxTokenId() const;
  // Whether encode() of a text gives the ids of its parts one after the other, when the text
  // is cut after a space, tab, line feed or carriage return that an ASCII character other
  // than white space follows (BERT's normalizer deletes the other ASCII controls): true for
  // files whose normalizers work character by character (BertNormalizer, Lowercase, NFC,
  // NFKC), whose pre-tokenizers split words at white space (BertPreTokenizer, Whitespace),
  // and whose added tokens hold no white space. A caller can then encode a long text a block
  // at a time, and encode() itself does so.
  bool cutsAtWhiteSpace() const { return m_cut == BlockCut::AfterWhiteSpace; }
  // Whether encode() of a text gives the ids of its parts one after the other, when the text
  // is cut before a space that an ASCII letter or digit precedes and an ASCII letter follows:
  // true for the above, and for byte-level BPE tokenizers whose word pattern is one of the
  // known ones (GPT-2's, Llama 3's, Qwen's, GPT-4o's, Mistral's) under the same normalizers
  // and added tokens. encode() then cuts a long text there.
  bool cutsBeforeSpacedWords() const { return m_cut != BlockCut::None; }
  // The size of the blocks a long text is cut into.
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  // The end of the block of `text` that starts at `from`: the first place at or after
  // from + kBlockBytes where the text may be cut (above), else the text's end; always the
  // text's end when the tokenizer cuts nowhere.
  std::size_t blockEnd(std::string_view text, std::size_t from) const;
  // The BOS id the post-processor puts in front of a single text; none when it puts none.
  std::optional<std::int32_t> bosTokenId() const { return m_bosId; }

 private:
  Tokenizer();
  void encodeTexts(std::span<const std::string_view> texts, std::vector<std::int32_t>& ids,
                   const std::stop_token& stop, std::vector<std::int32_t>* typeIds,
                   const EncodeOptions& options) const;
  void encodeText(std::string_view text, std::vector<std::int32_t>& ids, const std::stop_token& stop) const;
  void encodeSection(std::string_view raw, bool firstSection, std::vector<std::int32_t>& ids,
                     const std::stop_token& stop) const;
  void encodeBlock(std::string_view raw, bool firstSection, std::vector<std::int32_t>& ids,
                   const std::stop_token& stop) const;
  friend class StreamingDecoder;
  // Throws TokenizerError unless decode() can run.
  void requireDecoder() const;
  // The text the decoder sees for `id`, and whether it is an added token; none for an id the
  // tokenizer does not have or a special token being skipped.
  std::optional<std::pair<std::string_view, bool>> tokenText(std::int32_t id, bool skipSpecialTokens) const;

  std::unique_ptr<detail::AddedTokens> m_addedTokens;
  std::unique_ptr<detail::Normalizer> m_normalizer;      // null: text is used as it is
  std::unique_ptr<detail::PreTokenizer> m_preTokenizer;  // null: each section is one piece
  std::unique_ptr<detail::TokenizerModel> m_model;
  std::unique_ptr<detail::PostProcessor> m_postProcessor;  // null: no special tokens to add
  std::unique_ptr<detail::Decoder> m_decoder;              // null: see m_decoderProblem
  std::optional<std::int32_t> m_bosId;
  std::string m_decoderProblem;  // why decode() cannot run; empty when it can
  bool m_cleanUpSpaces = false;  // tokenizer_config.json's clean_up_tokenization_spaces
  enum class BlockCut { None, AfterWhiteSpace, BeforeSpacedWord };
  BlockCut m_cut = BlockCut::None;
};

}  // namespace mindloom::platform::tokenizers
