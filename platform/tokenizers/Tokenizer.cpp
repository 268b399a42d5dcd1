#include "platform/tokenizers/Tokenizer.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "platform/tokenizers/detail/AddedTokens.h"
#include "platform/tokenizers/detail/DecodeStream.h"
#include "platform/tokenizers/detail/Decoder.h"
#include "platform/tokenizers/detail/JsonFields.h"
#include "platform/tokenizers/detail/Normalizer.h"
#include "platform/tokenizers/detail/PostProcessor.h"
#include "platform/tokenizers/detail/PreTokenizer.h"
#include "platform/tokenizers/detail/TokenizerModel.h"
#include "platform/tokenizers/detail/Utf8.h"

namespace mindloom::platform::tokenizers {

using detail::Json;

namespace {

// tokenizer_config.json holds settings and a chat template; real ones stay well under a megabyte.
constexpr std::uintmax_t kMaxConfigBytes = 8u << 20;

std::string readRegularFile(const std::filesystem::path& file, std::uintmax_t maxBytes) {
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (error || !std::filesystem::is_regular_file(status))
    throw TokenizerError(fmt::format("{} is not a readable regular file", file.string()));
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || size > maxBytes)
    throw TokenizerError(fmt::format("{} is larger than {} bytes", file.string(), maxBytes));
  std::ifstream stream(file, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  stream.read(text.data(), static_cast<std::streamsize>(size));
  if (!stream) throw TokenizerError(fmt::format("cannot read {}", file.string()));
  return text;
}

}  // namespace

Tokenizer::Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::fromJson(std::string_view json, std::string_view configJson) {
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
      processor != document.end() && !processor->is_null()) {
    tokenizer.m_postProcessor = std::make_unique<detail::PostProcessor>(*processor);
    tokenizer.m_bosId = tokenizer.m_postProcessor->bos();
  }
  // The normalizers that keep a cut after white space work character by character, so they
  // keep any cut between two ASCII characters.
  if (tokenizer.m_preTokenizer &&
      (!tokenizer.m_normalizer || tokenizer.m_normalizer->keepsCutsAfterWhiteSpace()) &&
      !tokenizer.m_addedTokens->anyHoldsWhiteSpace()) {
    if (tokenizer.m_preTokenizer->cutsAtEverySpace())
      tokenizer.m_cut = BlockCut::AfterWhiteSpace;
    else if (tokenizer.m_preTokenizer->cutsBeforeSpacedWords())
      tokenizer.m_cut = BlockCut::BeforeSpacedWord;
  }
  if (const auto decoder = document.find("decoder"); decoder == document.end() || decoder->is_null())
    tokenizer.m_decoderProblem = "tokenizer.json declares no decoder";
  else
    tokenizer.m_decoder = detail::Decoder::make(*decoder, tokenizer.m_decoderProblem);

  if (!configJson.empty()) {
    const Json config = Json::parse(configJson, nullptr, /*allow_exceptions=*/false);
    if (config.is_discarded() || !config.is_object())
      throw TokenizerError("tokenizer_config.json is not a JSON object");
    tokenizer.m_cleanUpSpaces =
        detail::boolField(config, "clean_up_tokenization_spaces", false, "tokenizer_config.json");
  }
  return tokenizer;
}

Tokenizer Tokenizer::fromFile(const std::filesystem::path& file) {
  const std::string json = readRegularFile(file, kMaxFileBytes);
  // Like the tokenizer.json, its settings come with the model, in the same folder.
  const std::filesystem::path configFile = file.parent_path() / "tokenizer_config.json";
  std::error_code error;
  const std::string config = std::filesystem::exists(configFile, error)
                                 ? readRegularFile(configFile, kMaxConfigBytes)
                                 : std::string();
  try {
    return fromJson(json, config);
  } catch (const TokenizerError& problem) {
    throw TokenizerError(fmt::format("{}: {}", file.string(), problem.what()));
  }
}

std::vector<std::int32_t> Tokenizer::encode(std::string_view text, const EncodeOptions& options) const {
  std::vector<std::int32_t> ids;
  encode(text, ids, options);
  return ids;
}

void Tokenizer::encode(std::string_view text, std::vector<std::int32_t>& ids,
                       const EncodeOptions& options) const {
  encodeTexts(std::span(&text, 1), ids, {}, nullptr, options);
}

void Tokenizer::encode(std::string_view text, std::vector<std::int32_t>& ids, const EncodeOptions& options,
                       const std::stop_token& stop) const {
  encodeTexts(std::span(&text, 1), ids, stop, nullptr, options);
}

std::vector<std::int32_t> Tokenizer::encodePair(std::string_view first, std::string_view second,
                                                const EncodeOptions& options,
                                                std::vector<std::int32_t>* typeIds) const {
  const std::string_view texts[] = {first, second};
  std::vector<std::int32_t> ids;
  if (typeIds) typeIds->clear();
  encodeTexts(texts, ids, {}, typeIds, options);
  return ids;
}

void Tokenizer::encodeTexts(std::span<const std::string_view> texts, std::vector<std::int32_t>& ids,
                            const std::stop_token& stop, std::vector<std::int32_t>* typeIds,
                            const EncodeOptions& options) const {
  if (options.addSpecialTokens && m_postProcessor && !m_postProcessor->problem().empty())
    throw TokenizerError(fmt::format("cannot add special tokens: {}", m_postProcessor->problem()));
  const std::size_t first = ids.size();
  const auto setTypes = [&](std::int32_t typeId) {
    if (typeIds) typeIds->resize(ids.size() - first, typeId);
  };
  const std::vector<detail::PostProcessor::Piece>* pieces = nullptr;
  if (m_postProcessor) pieces = texts.size() == 1 ? &m_postProcessor->single() : &m_postProcessor->pair();
  if (pieces && pieces->empty()) {
    if (options.addSpecialTokens && !m_postProcessor->single().empty())
      throw TokenizerError(
          "cannot add special tokens: the TemplateProcessing post_processor has no pair template");
    pieces = nullptr;
  }

  bool templateBos = false;  // the template put the BOS in front
  if (pieces) {
    for (const auto& piece : *pieces) {
      if (piece.text >= 0) {
        encodeText(texts[static_cast<std::size_t>(piece.text)], ids, stop);
      } else if (options.addSpecialTokens) {
        templateBos |= ids.size() == first && m_bosId && piece.ids.size() == 1 && piece.ids[0] == *m_bosId;
        ids.insert(ids.end(), piece.ids.begin(), piece.ids.end());
      }
      setTypes(piece.typeId);
    }
  } else {
    for (std::size_t index = 0; index < texts.size(); ++index) {
      encodeText(texts[index], ids, stop);
      setTypes(static_cast<std::int32_t>(index));
    }
  }

  if (!options.addBos || !m_bosId) return;
  const auto at = ids.begin() + static_cast<std::ptrdiff_t>(first);
  if (templateBos) {
    if (ids.size() > first + 1 && ids[first + 1] == *m_bosId) {
      ids.erase(at);
      if (typeIds) typeIds->erase(typeIds->begin());
    }
  } else if (ids.size() == first || ids[first] != *m_bosId) {
    ids.insert(at, *m_bosId);
    if (typeIds) typeIds->insert(typeIds->begin(), typeIds->empty() ? 0 : typeIds->front());
  }
}

void Tokenizer::encodeText(std::string_view input, std::vector<std::int32_t>& ids,
                           const std::stop_token& stop) const {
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
    if (end > at) encodeSection(text.substr(at, end - at), firstSection, ids, stop);
    if (!match) break;
    ids.push_back(match->id);
    at = match->end;
    firstSection = false;
  }
}

std::size_t Tokenizer::blockEnd(std::string_view text, std::size_t from) const {
  if (m_cut == BlockCut::None || from >= text.size() || text.size() - from <= kBlockBytes) return text.size();
  if (m_cut == BlockCut::AfterWhiteSpace) {
    const auto isBreak = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    for (std::size_t at = from + kBlockBytes; at < text.size(); ++at) {
      const auto next = static_cast<unsigned char>(text[at]);
      if (isBreak(text[at - 1]) && next < 0x80 && !std::isspace(next)) return at;
    }
    return text.size();
  }
  const auto isAsciiLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto isAsciiDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = from + kBlockBytes; at + 1 < text.size(); ++at) {
    if (text[at] == ' ' && (isAsciiLetter(text[at - 1]) || isAsciiDigit(text[at - 1])) &&
        isAsciiLetter(text[at + 1]))
      return at;
  }
  return text.size();
}

void Tokenizer::encodeSection(std::string_view raw, bool firstSection, std::vector<std::int32_t>& ids,
                              const std::stop_token& stop) const {
  // A long section (a whole file to embed) goes a block at a time, so that the stop is looked
  // at between blocks of normalising and splitting too, and no stage copies the whole section.
  std::size_t start = 0;
  do {
    const std::size_t end = blockEnd(raw, start);
    encodeBlock(raw.substr(start, end - start), firstSection, ids, stop);
    firstSection = false;
    start = end;
  } while (start < raw.size());
}

void Tokenizer::encodeBlock(std::string_view raw, bool firstSection, std::vector<std::int32_t>& ids,
                            const std::stop_token& stop) const {
  const auto stopHere = [&stop] {
    if (stop.stop_requested()) throw TokenizerError("Encoding stopped");
  };
  stopHere();
  std::string normalized(raw);
  if (m_normalizer) m_normalizer->normalize(normalized);
  stopHere();
  detail::PreTokenizedText words;
  for (std::size_t at = 0; at <= normalized.size();) {
    const auto match = m_addedTokens->findNext(normalized, at, /*normalized=*/true);
    const std::size_t end = match ? match->begin : normalized.size();
    if (end > at) {
      words.text.assign(normalized, at, end - at);
      words.pieces.assign(1, {0, static_cast<std::uint32_t>(words.text.size())});
      if (m_preTokenizer) m_preTokenizer->preTokenize(words, firstSection);
      std::size_t count = 0;
      for (const auto& piece : words.pieces) {
        if (++count % 4096 == 0) stopHere();
        if (piece.end > piece.begin) m_model->tokenize(words.piece(piece), ids);
      }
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
  if (!m_decoder) throw TokenizerError(fmt::format("cannot decode: {}", m_decoderProblem));
}

std::optional<std::pair<std::string_view, bool>> Tokenizer::tokenText(std::int32_t id,
                                                                      bool skipSpecialTokens) const {
  if (const auto* added = m_addedTokens->tokenWithId(id)) {
    if (added->special && skipSpecialTokens) return std::nullopt;
    return std::pair<std::string_view, bool>(added->content, true);
  }
  if (const auto token = m_model->idToToken(id)) return std::pair<std::string_view, bool>(*token, false);
  return std::nullopt;
}

std::string Tokenizer::decode(std::span<const std::int32_t> ids, const DecodeOptions& options) const {
  requireDecoder();
  detail::DecodeStream stream(*m_decoder, m_cleanUpSpaces);
  std::string text;
  for (const std::int32_t id : ids)
    if (const auto token = tokenText(id, options.skipSpecialTokens))
      stream.push(token->first, token->second, text);
  stream.finish(text);
  return text;
}

std::int32_t Tokenizer::maxTokenId() const {
  return std::max(m_addedTokens->maxTokenId(), m_model->maxTokenId());
}

}  // namespace mindloom::platform::tokenizers
