/*
 * Reads a tokenizer.json post_processor into the single and pair templates of its
 * TemplateProcessing, and descends through Sequences by calling read() on each member.
 * readTemplate turns each template entry into a Piece, where specialTokenIds looks up a special
 * token's ids and typeIdOf supplies its type id. A malformed template throws at once. A second
 * TemplateProcessing or an unsupported type only sets m_problem, and the first such problem is
 * kept. bos() then inspects the first piece of the single template.
 */
#include "platform/tokenizers/detail/PostProcessor.h"

#include <limits>
#include <map>

#include "platform/tokenizers/detail/JsonFields.h"

namespace mindloom::platform::tokenizers::detail {
namespace {

constexpr std::string_view kOwner = "TemplateProcessing post_processor";

std::int32_t typeIdOf(const Json& piece) {
  const auto typeId = piece.find("type_id");
  if (typeId == piece.end() || typeId->is_null()) return 0;
  // An absent or null type_id gives 0. Negative values fail is_number_unsigned, and the limit 1u
  // << 16 lets 65536 itself through.
  if (!typeId->is_number_unsigned() || typeId->get<std::uint64_t>() > 1u << 16)
    throw TokenizerError(fmt::format("{} \"type_id\" is not a small count", kOwner));
  return static_cast<std::int32_t>(typeId->get<std::uint64_t>());
}

std::vector<std::int32_t> specialTokenIds(const Json& processor, const std::string& name) {
  const auto specialTokens = processor.find("special_tokens");
  if (specialTokens == processor.end() || !specialTokens->is_object())
    throw TokenizerError(fmt::format("{} has no \"special_tokens\" object", kOwner));
  const auto token = specialTokens->find(name);
  if (token == specialTokens->end() || !token->is_object())
    throw TokenizerError(fmt::format("{} does not define special token '{}'", kOwner, name));
  const auto ids = token->find("ids");
  std::vector<std::int32_t> result;
  if (ids != token->end() && ids->is_array()) {
    for (const Json& id : *ids) {
      // A bad id ends the loop early. The size check below then fails and the throw is reached; a
      // missing or empty "ids" list throws the same way.
      if (!id.is_number_integer() || id.get<std::int64_t>() < 0 ||
          id.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
        break;
      result.push_back(static_cast<std::int32_t>(id.get<std::int64_t>()));
    }
    if (!result.empty() && result.size() == ids->size()) return result;
  }
  throw TokenizerError(fmt::format("{} special token '{}' has no valid ids", kOwner, name));
}

// A template: a list of {"Sequence": {"id": "A"|"B", "type_id": n}} and
// {"SpecialToken": {"id": name, "type_id": n}} objects, holding each of `texts` once.
std::vector<PostProcessor::Piece> readTemplate(const Json& processor, const char* key, int texts) {
  const Json& list = requiredField(processor, key, kOwner);
  if (!list.is_array()) throw TokenizerError(fmt::format("{} \"{}\" is not a list", kOwner, key));
  std::vector<PostProcessor::Piece> pieces;
  // Counts how often $A (index 0) and $B (index 1) appear. The single template needs one $A and no
  // $B; the pair template needs one of each.
  int seen[2] = {0, 0};
  for (const Json& item : list) {
    const auto sequence = item.is_object() ? item.find("Sequence") : item.end();
    const auto special = item.is_object() ? item.find("SpecialToken") : item.end();
    // A valid entry is an object with exactly one key, so {"Sequence": …, "extra": 1} falls to the
    // error branch.
    if (item.is_object() && item.size() == 1 && sequence != item.end() && sequence->is_object()) {
      const std::string id = stringField(*sequence, "id", kOwner);
      if (id != "A" && id != "B")
        throw TokenizerError(fmt::format("{} \"{}\" names text '{}', not A or B", kOwner, key, id));
      const int text = id == "A" ? 0 : 1;
      ++seen[text];
      pieces.push_back({text, {}, typeIdOf(*sequence)});
    } else if (item.is_object() && item.size() == 1 && special != item.end() && special->is_object()) {
      // The name is looked up in the processor's own "special_tokens", so that map must sit beside
      // the templates.
      pieces.push_back(
          {-1, specialTokenIds(processor, stringField(*special, "id", kOwner)), typeIdOf(*special)});
    } else {
      throw TokenizerError(
          fmt::format("{} \"{}\" holds an entry that is no Sequence or SpecialToken", kOwner, key));
    }
  }
  if (seen[0] != 1 || seen[1] != (texts == 2 ? 1 : 0))
    throw TokenizerError(
        fmt::format("{} \"{}\" does not hold {} once", kOwner, key, texts == 2 ? "$A and $B" : "$A"));
  return pieces;
}

}  // namespace

PostProcessor::PostProcessor(const Json& config) { read(config, 0); }

void PostProcessor::read(const Json& config, int depth) {
  checkNesting(depth, "Sequence post_processor");
  const std::string type = typeOf(config, "post_processor");
  if (type == "Sequence") {
    const Json& list = requiredField(config, "processors", "Sequence post_processor");
    if (!list.is_array()) throw TokenizerError("Sequence post_processor \"processors\" is not a list");
    for (const Json& item : list) read(item, depth + 1);
  } else if (type == "TemplateProcessing") {
    // A TemplateProcessing that was read always leaves m_single non-empty, because readTemplate
    // demands one $A. Later ones are only noted in m_problem.
    if (!m_single.empty()) {
      if (m_problem.empty()) m_problem = "more than one TemplateProcessing post_processor";
      return;
    }
    m_single = readTemplate(config, "single", 1);
    // Files written by hand may leave the pair form out or empty; only pairs need it.
    if (const auto pair = config.find("pair");
        pair != config.end() && !pair->is_null() && !(pair->is_array() && pair->empty()))
      m_pair = readTemplate(config, "pair", 2);
  } else if (type != "ByteLevel" && m_problem.empty()) {
    m_problem = fmt::format("unsupported post_processor type '{}'", type);
  }
}

std::optional<std::int32_t> PostProcessor::bos() const {
  // "<s> $A" with <s> mapped to one id gives that id. "$A </s>" or a multi-id first token gives
  // nullopt.
  if (m_single.empty() || m_single[0].text >= 0 || m_single[0].ids.size() != 1) return std::nullopt;
  return m_single[0].ids[0];
}

}  // namespace mindloom::platform::tokenizers::detail
