#include "platform/tokenizers/Tokenizer.h"

#include <fstream>
#include <iterator>
#include <limits>

#include "platform/tokenizers/detail/AddedTokens.h"
#include "platform/tokenizers/detail/ByteLevel.h"
#include "platform/tokenizers/detail/JsonFields.h"
#include "platform/tokenizers/detail/Normalizer.h"
#include "platform/tokenizers/detail/PreTokenizer.h"
#include "platform/tokenizers/detail/TokenizerModel.h"
#include "platform/tokenizers/detail/Utf8.h"

namespace mindloom::platform::tokenizers {

using detail::Json;

namespace {

// ---- What the post-processor and decoder declare

std::int32_t specialTokenId(const Json& processor, const std::string& name) {
  const auto specialTokens = processor.find("special_tokens");
  if (specialTokens == processor.end() || !specialTokens->is_object())
    throw TokenizerError("TemplateProcessing post_processor has no \"special_tokens\" object");
  const auto token = specialTokens->find(name);
  if (token == specialTokens->end() || !token->is_object())
    throw TokenizerError(
        fmt::format("TemplateProcessing post_processor does not define special token '{}'", name));
  const auto ids = token->find("ids");
  if (ids == token->end() || !ids->is_array() || ids->size() != 1 || !(*ids)[0].is_number_integer() ||
      (*ids)[0].get<std::int64_t>() < 0 ||
      (*ids)[0].get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
    throw TokenizerError(
        fmt::format("TemplateProcessing post_processor special token '{}' has no single valid id", name));
  return static_cast<std::int32_t>((*ids)[0].get<std::int64_t>());
}

// The id a post-processor puts before a single text. Only TemplateProcessing (alone or in a
// Sequence) declares one; the other processors change nothing a BOS depends on.
std::optional<std::int32_t> declaredBos(const Json& processor) {
  const std::string type = detail::typeOf(processor, "post_processor");
  if (type == "Sequence") {
    const Json& list = detail::requiredField(processor, "processors", "Sequence post_processor");
    if (!list.is_array()) throw TokenizerError("Sequence post_processor \"processors\" is not a list");
    for (const Json& item : list)
      if (const auto bos = declaredBos(item)) return bos;
    return std::nullopt;
  }
  if (type != "TemplateProcessing") return std::nullopt;
  const Json& single = detail::requiredField(processor, "single", "TemplateProcessing post_processor");
  if (!single.is_array()) throw TokenizerError("TemplateProcessing post_processor \"single\" is not a list");
  if (single.empty() || !single[0].is_object()) return std::nullopt;
  const auto special = single[0].find("SpecialToken");
  if (special == single[0].end()) return std::nullopt;
  if (!special->is_object())
    throw TokenizerError("TemplateProcessing post_processor SpecialToken is not an object");
  return specialTokenId(processor, detail::stringField(*special, "id", "TemplateProcessing SpecialToken"));
}

// Empty when decode() can run, else why not.
std::string decoderProblem(const Json& document) {
  const auto decoder = document.find("decoder");
  if (decoder == document.end() || decoder->is_null()) return "tokenizer.json declares no decoder";
  const std::string type = detail::typeOf(*decoder, "decoder");
  if (type == "ByteLevel") return {};
  return fmt::format("unsupported decoder type '{}'", type);
}

}  // namespace

Tokenizer::Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::fromJson(std::string_view json) {
  const Json document = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) throw TokenizerError("tokenizer.json is not valid JSON");
  if (!document.is_object()) throw TokenizerError("tokenizer.json is not a JSON object");

  Tokenizer tokenizer;
  const auto addedTokens = document.find("added_tokens");
  tokenizer.m_addedTokens = addedTokens == document.end() || addedTokens->is_null()
                                ? std::make_unique<detail::AddedTokens>()
                                : std::make_unique<detail::AddedTokens>(*addedTokens);
  if (const auto normalizer = document.find("normalizer");
      normalizer != document.end() && !normalizer->is_null())
    tokenizer.m_normalizer = detail::makeNormalizer(*normalizer);
  if (const auto preTokenizer = document.find("pre_tokenizer");
      preTokenizer != document.end() && !preTokenizer->is_null())
    tokenizer.m_preTokenizer = detail::makePreTokenizer(*preTokenizer);
  tokenizer.m_model = detail::makeTokenizerModel(detail::requiredField(document, "model", "tokenizer.json"));
  if (const auto processor = document.find("post_processor");
      processor != document.end() && !processor->is_null())
    tokenizer.m_bosId = declaredBos(*processor);
  tokenizer.m_decoderProblem = decoderProblem(document);
  return tokenizer;
}

Tokenizer Tokenizer::fromFile(const std::filesystem::path& file) {
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (error || !std::filesystem::is_regular_file(status))
    throw TokenizerError(fmt::format("{} is not a readable regular file", file.string()));
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || size > kMaxFileBytes)
    throw TokenizerError(fmt::format("{} is larger than {} bytes", file.string(), kMaxFileBytes));
  std::ifstream stream(file, std::ios::binary);
  std::string json(static_cast<std::size_t>(size), '\0');
  stream.read(json.data(), static_cast<std::streamsize>(size));
  if (!stream) throw TokenizerError(fmt::format("cannot read {}", file.string()));
  try {
    return fromJson(json);
  } catch (const TokenizerError& problem) {
    throw TokenizerError(fmt::format("{}: {}", file.string(), problem.what()));
  }
}

std::vector<std::int32_t> Tokenizer::encode(std::string_view text, const EncodeOptions& options) const {
  std::vector<std::int32_t> ids;
  encode(text, ids, options);
  return ids;
}

void Tokenizer::encode(std::string_view input, std::vector<std::int32_t>& ids,
                       const EncodeOptions& options) const {
  const std::size_t first = ids.size();
  // The stages step through text by UTF-8 lead bytes, so ill-formed input is repaired first.
  std::string repaired;
  std::string_view text = input;
  if (!detail::isAscii(input)) {
    repaired = detail::repairedUtf8(input);
    text = repaired;
  }
  bool firstSection = true;
  for (std::size_t at = 0; at <= text.size();) {
    const auto match = m_addedTokens->findNext(text, at, /*normalized=*/false);
    const std::size_t end = match ? match->begin : text.size();
    if (end > at) encodeSection(text.substr(at, end - at), firstSection, ids);
    if (!match) break;
    ids.push_back(match->id);
    at = match->end;
    firstSection = false;
  }
  if (options.addBos && m_bosId && (ids.size() == first || ids[first] != *m_bosId))
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(first), *m_bosId);
}

void Tokenizer::encodeSection(std::string_view raw, bool firstSection, std::vector<std::int32_t>& ids) const {
  std::string normalized(raw);
  if (m_normalizer) m_normalizer->normalize(normalized);
  detail::PreTokenizedText words;
  for (std::size_t at = 0; at <= normalized.size();) {
    const auto match = m_addedTokens->findNext(normalized, at, /*normalized=*/true);
    const std::size_t end = match ? match->begin : normalized.size();
    if (end > at) {
      words.text.assign(normalized, at, end - at);
      words.pieces.assign(1, {0, static_cast<std::uint32_t>(words.text.size())});
      if (m_preTokenizer) m_preTokenizer->preTokenize(words, firstSection);
      for (const auto& piece : words.pieces)
        if (piece.end > piece.begin) m_model->tokenize(words.piece(piece), ids);
    }
    if (!match) break;
    ids.push_back(match->id);
    at = match->end;
    firstSection = false;
  }
}

std::optional<std::int32_t> Tokenizer::tokenToId(std::string_view token) const {
  if (const auto id = m_addedTokens->tokenToId(token)) return id;
  return m_model->tokenToId(token);
}

std::optional<std::int32_t> Tokenizer::unknownTokenId() const { return m_model->unknownTokenId(); }

void Tokenizer::requireDecoder() const {
  if (!m_decoderProblem.empty()) throw TokenizerError(fmt::format("cannot decode: {}", m_decoderProblem));
}

void Tokenizer::appendTokenBytes(std::int32_t id, bool skipSpecialTokens, std::string& bytes) const {
  if (const auto* added = m_addedTokens->tokenWithId(id)) {
    if (!(added->special && skipSpecialTokens)) bytes += added->content;
    return;
  }
  if (const auto token = m_model->idToToken(id)) detail::ByteLevelAlphabet::decode(*token, bytes);
}

std::string Tokenizer::decode(std::span<const std::int32_t> ids, const DecodeOptions& options) const {
  requireDecoder();
  std::string bytes;
  for (const std::int32_t id : ids) appendTokenBytes(id, options.skipSpecialTokens, bytes);
  return detail::isAscii(bytes) ? bytes : detail::repairedUtf8(bytes);
}

std::int32_t Tokenizer::maxTokenId() const {
  return std::max(m_addedTokens->maxTokenId(), m_model->maxTokenId());
}

}  // namespace mindloom::platform::tokenizers
