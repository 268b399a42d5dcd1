#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mindloom::platform::tokenizers::detail {

// The special tokens a tokenizer.json "post_processor" puts around encoded texts, as the
// "single" and "pair" templates of a TemplateProcessing (alone or in a Sequence) declare
// them: Llama 2's single template is "<s> $A", BERT-style ones "[CLS] $A [SEP] $B [SEP]".
// Immutable after construction; thread-safe.
class PostProcessor {
 public:
  // One part of a template: a text, or the ids of a special token.
  struct Piece {
    int text;  // 0 for $A, 1 for $B; -1 for a special token
    std::vector<std::int32_t> ids;
    std::int32_t typeId;
  };

  // Reads a "post_processor" object. ByteLevel processors, which only move offsets, are
  // ignored. Throws TokenizerError for a malformed TemplateProcessing or Sequences nested too
  // deep; any other type is noted in problem() rather than refused, as only adding special
  // tokens needs it.
  explicit PostProcessor(const nlohmann::json& config);

  // The pieces for one text ($A) or a pair ($A, $B); empty when the file has no such
  // template.
  const std::vector<Piece>& single() const { return m_single; }
  const std::vector<Piece>& pair() const { return m_pair; }
  // The BOS: the single id of the special token the single template starts with, if any.
  std::optional<std::int32_t> bos() const;
  // Why special tokens cannot be added ("unsupported post_processor type 'BertProcessing'");
  // empty when they can.
  const std::string& problem() const { return m_problem; }

 private:
  void read(const nlohmann::json& config, int depth);

  std::vector<Piece> m_single;
  std::vector<Piece> m_pair;
  std::string m_problem;
};

}  // namespace mindloom::platform::tokenizers::detail
