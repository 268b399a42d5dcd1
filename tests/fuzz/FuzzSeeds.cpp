/*
 * Builds, in code, the seed inputs of each fuzzer: five small tokenizer.json files, safetensors
 * files written with SafetensorsWriter, config.json texts, chat templates, app records led by
 * their JsonRecordKind byte, and literal texts for the text parsers. Each helper in the anonymous
 * namespace returns the seeds of one format. fuzzSeeds gathers them under each fuzzer's name and
 * lastly lets addDocumentFuzzSeeds add the document readers' seeds to the same map.
 * fuzzTokenizerJsons is built once and shared, because each tokenizer encode seed picks a
 * tokenizer by its first byte, so the list's order and length fix what those seeds mean.
 */
#include "tests/fuzz/FuzzSeeds.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>

#include "model/GraphEdge.h"
#include "model/GraphNode.h"
#include "model/ImportTask.h"
#include "model/KnowledgeBaseMetadata.h"
#include "platform/inference/SafetensorsWriter.h"
#include "runtime/device/DeviceCapability.h"
#include "runtime/models/ModelCatalog.h"
#include "runtime/models/ModelConfigurationScheme.h"
#include "vectorstore/SemblantDocument.h"

namespace mindloom::testing {
namespace {

using Json = nlohmann::json;
using platform::Uuid;
using platform::inference::Dtype;
using platform::inference::SafetensorsWriter;

// Encodes one code point as UTF-8 in one, two or three bytes, so only code points below U+10000
// come out right; every caller here stays below that, the largest being U+2581.
std::string utf8(char32_t codePoint) {
  std::string text;
  // One byte below 0x80; two bytes carry 11 bits (U+00E9 gives C3 A9); three bytes carry 16 bits
  // (U+2581 gives E2 96 81, from 0x2581 >> 12 = 2, (0x2581 >> 6) & 0x3F = 0x16 and 0x2581 & 0x3F =
  // 1).
  if (codePoint < 0x80) {
    text += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    text += static_cast<char>(0xC0 | (codePoint >> 6));
    text += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    text += static_cast<char>(0xE0 | (codePoint >> 12));
    text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return text;
}

// The byte-level alphabet: printable Latin-1 bytes stand for themselves, the others for code
// points from U+0100 on, in byte order.
std::string byteLevelCharacter(unsigned char byte) {
  // 188 bytes count as printable: '!' to '~' (94), 0xA1 to 0xAC (12) and 0xAE to 0xFF (82). The
  // other 68 are moved, among them space, the control bytes, 0x7F to 0xA0 and 0xAD.
  const auto printable = [](int b) {
    return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
  };
  // A printable byte keeps its own code point, written as one or two UTF-8 bytes.
  if (printable(byte)) return utf8(byte);
  // The shift is the number of non-printable bytes below this one, so the 68 moved bytes take
  // U+0100 to U+0143 in byte order, each a different code point. Byte 0 becomes U+0100; space (32)
  // becomes U+0120, after the 32 bytes 0 to 31; 0x7F becomes U+0121.
  int shifted = 0;
  for (int b = 0; b < byte; ++b)
    if (!printable(b)) ++shifted;
  return utf8(0x100 + shifted);
}

// An added-token entry with fixed flags. Callers give either the id the token already has in the
// vocabulary or, for <|endoftext|> in byteLevelBpe, the first id past it.
Json addedToken(int id, const std::string& content) {
  return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"special", true}};
}

// Byte-level BPE: 256 single-byte tokens, then the seven merged tokens as ids 256 to 262 in merge
// order, and <|endoftext|> as 263, one past the vocabulary.
Json byteLevelBpe() {
  // Keys are the byte-level characters and values are the bytes, so ids 0 to 255 equal the byte
  // values.
  Json vocabulary = Json::object();
  for (int byte = 0; byte < 256; ++byte)
    vocabulary[byteLevelCharacter(static_cast<unsigned char>(byte))] = byte;
  // Merges are written in the byte-level alphabet, so a merge that starts with a space uses the
  // space's mapped character.
  const std::string space = byteLevelCharacter(' ');
  // The third merge joins the results of the first two, so a merge can build on earlier ones; the
  // list's order is the merge rank.
  const std::vector<std::pair<std::string, std::string>> merges = {
      {space, "t"}, {"h", "e"}, {space + "t", "he"}, {"i", "n"}, {space, "a"}, {"e", "r"}, {"1", "2"}};
  Json mergeList = Json::array();
  for (const auto& [left, right] : merges) {
    // Since C++17 the right side of an assignment is evaluated before the key is inserted, so each
    // new token takes the size from before it: 256 for the first merge, 262 for the seventh.
    vocabulary[left + right] = static_cast<int>(vocabulary.size());
    // Merges here are one string with a space between the halves; sentencePieceBpe writes them as
    // two-element arrays, so both forms are seeded.
    mergeList.push_back(left + " " + right);
  }
  // Taken after the merges, so 263.
  const int endOfText = static_cast<int>(vocabulary.size());
  return {{"version", "1.0"},
          {"added_tokens", {addedToken(endOfText, "<|endoftext|>")}},
          {"normalizer", {{"type", "NFC"}}},
          {"pre_tokenizer",
           {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
          {"post_processor", {{"type", "ByteLevel"}, {"trim_offsets", false}}},
          {"decoder", {{"type", "ByteLevel"}}},
          {"model",
           {{"type", "BPE"},
            {"dropout", nullptr},
            {"unk_token", nullptr},
            {"fuse_unk", false},
            {"byte_fallback", false},
            {"vocab", vocabulary},
            {"merges", mergeList}}}};
}

// The byte-level seed changed into a Split regex pre-tokenizer followed by a ByteLevel step
// without its own regex, with no normalizer, and with a template post-processor that puts
// <|endoftext|> before a single sequence.
Json splitThenByteLevelBpe() {
  Json tokenizer = byteLevelBpe();
  tokenizer["normalizer"] = nullptr;
  tokenizer["pre_tokenizer"] = {
      {"type", "Sequence"},
      {"pretokenizers",
       {{{"type", "Split"},
         {"pattern",
          {{"Regex",
            R"([^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)"}}},
         {"behavior", "Isolated"},
         {"invert", false}},
        {{"type", "ByteLevel"},
         {"add_prefix_space", false},
         {"trim_offsets", false},
         {"use_regex", false}}}}};
  // Read back from the added token so that the template's id stays 263, the same as in
  // byteLevelBpe.
  const int endOfText = tokenizer["added_tokens"][0]["id"];
  // The pair template joins A and B with no special token between them, with type ids 0 and 1.
  tokenizer["post_processor"] = {
      {"type", "TemplateProcessing"},
      {"single",
       {{{"SpecialToken", {{"id", "<|endoftext|>"}, {"type_id", 0}}}},
        {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
      {"pair",
       {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}}},
      {"special_tokens",
       {{"<|endoftext|>", {{"id", "<|endoftext|>"}, {"ids", {endOfText}}, {"tokens", {"<|endoftext|>"}}}}}}};
  return tokenizer;
}

// WordPiece over 12 tokens with ids in list order. The four bracketed tokens are also added as
// special tokens, and the BERT post-processor's [CLS] 2 and [SEP] 3 match their places in the
// list.
Json wordPiece() {
  // Pieces starting with ## continue a word, so un, ##aff and ##able can spell a longer word out
  // of parts.
  const char* tokens[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]",  "the", "cat",
                          "##s",   "un",    "##aff", "##able", ",",   "."};
  Json vocabulary = Json::object();
  for (int id = 0; id < static_cast<int>(std::size(tokens)); ++id) vocabulary[tokens[id]] = id;
  return {{"version", "1.0"},
          {"added_tokens",
           {addedToken(0, "[PAD]"), addedToken(1, "[UNK]"), addedToken(2, "[CLS]"), addedToken(3, "[SEP]")}},
          {"normalizer",
           {{"type", "BertNormalizer"},
            {"clean_text", true},
            {"handle_chinese_chars", true},
            {"strip_accents", nullptr},
            {"lowercase", true}}},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
          {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
          {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
          {"model",
           {{"type", "WordPiece"},
            {"unk_token", "[UNK]"},
            {"continuing_subword_prefix", "##"},
            {"max_input_chars_per_word", 100},
            {"vocab", vocabulary}}}};
}

// Unigram whose vocabulary is an array of [piece, score] pairs, with <unk> first so that unk_id 0
// names it.
Json unigram() {
  // U+2581, three UTF-8 bytes: the space marker that the pre-tokenizer and the decoder share.
  const std::string marker = utf8(0x2581);
  Json vocabulary = Json::array();
  vocabulary.push_back({"<unk>", 0.0});
  const std::vector<std::string> pieces = {marker, marker + "the", marker + "a", "b", "c",
                                           "ab",   "bc",           "t",          "h", "e"};
  double score = -1.0;
  // score -= 0.5 runs before each push, so the ten pieces score -1.5, -2.0 and so on down to -6.0,
  // each lower than the one before.
  for (const std::string& piece : pieces) vocabulary.push_back({piece, score -= 0.5});
  // This seed has no post_processor key at all, while the other seeds set one.
  return {{"version", "1.0"},
          {"added_tokens", {addedToken(0, "<unk>")}},
          {"normalizer", {{"type", "NFKC"}}},
          {"pre_tokenizer",
           {{"type", "Metaspace"}, {"replacement", marker}, {"prepend_scheme", "always"}, {"split", true}}},
          {"decoder",
           {{"type", "Metaspace"}, {"replacement", marker}, {"prepend_scheme", "always"}, {"split", true}}},
          {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"byte_fallback", false}, {"vocab", vocabulary}}}};
}

// SentencePiece-style BPE as Llama 2, Mistral and Gemma files write it: "▁" for spaces, byte
// fallback tokens <0x00> .. <0xFF>, a decoder that undoes both.
Json sentencePieceBpe() {
  const std::string marker = utf8(0x2581);
  // Ids 0 to 2 go to the special tokens, 3 to 258 to the byte tokens, 259 to 263 to the marker and
  // four letters, and 264 to 267 to the merged tokens.
  Json vocabulary = {{"<unk>", 0}, {"<s>", 1}, {"</s>", 2}};
  for (int byte = 0; byte < 256; ++byte) {
    char name[8];
    // "<0x%02X>" writes six characters and a NUL, which fits the 8-byte buffer; the hex digits are
    // upper case, as in <0xFF>.
    std::snprintf(name, sizeof name, "<0x%02X>", byte);
    vocabulary[name] = static_cast<int>(vocabulary.size());
  }
  for (const std::string& piece :
       {marker, std::string("h"), std::string("e"), std::string("l"), std::string("o")})
    vocabulary[piece] = static_cast<int>(vocabulary.size());
  // Each merge's left side is a base token or an earlier result: el, then ell, then ello.
  const std::vector<std::pair<std::string, std::string>> merges = {
      {marker, "h"}, {"e", "l"}, {"el", "l"}, {"ell", "o"}};
  Json mergeList = Json::array();
  for (const auto& [left, right] : merges) {
    vocabulary[left + right] = static_cast<int>(vocabulary.size());
    // Two-element arrays, not the space-joined strings of byteLevelBpe.
    mergeList.push_back(Json::array({left, right}));
  }
  // The normalizer puts the marker before the text and in place of each space. The decoder turns
  // markers back into spaces, joins byte-fallback tokens into bytes, and strips the one leading
  // space that the prepended marker left.
  return {{"version", "1.0"},
          {"added_tokens", {addedToken(0, "<unk>"), addedToken(1, "<s>"), addedToken(2, "</s>")}},
          {"normalizer",
           {{"type", "Sequence"},
            {"normalizers",
             {{{"type", "Prepend"}, {"prepend", marker}},
              {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", marker}}}}}},
          {"pre_tokenizer", nullptr},
          {"post_processor",
           {{"type", "TemplateProcessing"},
            {"single",
             {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
              {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
            {"pair",
             {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}}},
            {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", {1}}, {"tokens", {"<s>"}}}}}}}},
          {"decoder",
           {{"type", "Sequence"},
            {"decoders",
             {{{"type", "Replace"}, {"pattern", {{"String", marker}}}, {"content", " "}},
              {{"type", "ByteFallback"}},
              {{"type", "Fuse"}},
              {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}}},
          {"model",
           {{"type", "BPE"},
            {"dropout", nullptr},
            {"unk_token", "<unk>"},
            {"fuse_unk", true},
            {"byte_fallback", true},
            {"ignore_merges", false},
            {"vocab", vocabulary},
            {"merges", mergeList}}}};
}

// Writes a safetensors file of two tensors: a float tensor of the given dtype and shape filled
// with a ramp, and a fixed 1x2 U32 tensor given as raw bytes. Metadata is added only when asked
// for.
std::string safetensorsFile(Dtype dtype, std::vector<std::int64_t> shape, bool withMetadata) {
  SafetensorsWriter writer;
  std::int64_t count = 1;
  // The element count is the product of the extents; an empty shape leaves it at 1, a single
  // scalar value.
  for (const std::int64_t extent : shape) count *= extent;
  std::vector<float> values(static_cast<std::size_t>(count));
  // Values step by 0.25 from -1.0, so shape {4, 3} gives -1.0, -0.75, ... up to 1.75; quarter
  // steps in this small range are exact in F16 and BF16 too.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.25f - 1.0f;
  writer.addFloats("model.embed_tokens.weight", dtype, shape, values);
  const std::uint32_t packed[] = {0x76543210u, 0xFEDCBA98u};
  // std::as_bytes views the two 32-bit words as 8 raw bytes in the host's byte order, and these
  // are passed to add with the U32 dtype.
  writer.add("model.layers.0.mlp.down_proj.weight", Dtype::U32, {1, 2}, std::as_bytes(std::span(packed)));
  if (withMetadata) writer.setMetadata("format", "mlx");
  return writer.bytes();
}

// Static embedding weights for the seed WordPiece tokenizer's 12 tokens: a plain table, and a
// quantized one of 5 rows with a row and a weight per token.
std::vector<std::string> staticEmbeddingFiles() {
  // 12 rows of 4, one row per token of the WordPiece seed.
  std::vector<float> table(12 * 4);
  // i % 7 - 3 cycles through -3 to 3, values that F16 holds exactly.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i % 7) - 3.0f;
  SafetensorsWriter plain;
  plain.addFloats("embeddings", Dtype::F16, {12, 4}, table);
  SafetensorsWriter quantized;
  // The first 20 values make the 5x4 table of shared rows.
  quantized.addFloats("embeddings", Dtype::F32, {5, 4}, std::span(table).first(20));
  // Token t uses row t % 5, which is always in range for the 5-row table.
  const std::int32_t rows[] = {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1};
  quantized.add("mapping", Dtype::I32, {12}, std::as_bytes(std::span(rows)));
  std::vector<float> weights(12, 0.5f);
  quantized.addFloats("weights", Dtype::F32, {12}, weights);
  return {plain.bytes(), quantized.bytes()};
}

// Two config.json texts, the second derived from the first. The first is dumped on one line and
// the second is indented by two, so both layouts are seeded.
std::vector<std::string> modelConfigs() {
  // 64 hidden units over 4 attention heads, with 2 key-value heads, so two query heads share each
  // key-value head.
  const Json llama = {{"architectures", {"LlamaForCausalLM"}},
                      {"model_type", "llama"},
                      {"hidden_size", 64},
                      {"intermediate_size", 128},
                      {"num_hidden_layers", 2},
                      {"num_attention_heads", 4},
                      {"num_key_value_heads", 2},
                      {"vocab_size", 300},
                      {"max_position_embeddings", 2048},
                      {"rms_norm_eps", 1e-5},
                      {"rope_theta", 500000.0},
                      {"rope_scaling",
                       {{"rope_type", "llama3"},
                        {"factor", 8.0},
                        {"low_freq_factor", 1.0},
                        {"high_freq_factor", 4.0},
                        {"original_max_position_embeddings", 8192}}},
                      {"tie_word_embeddings", false},
                      {"eos_token_id", {128001, 128008}},
                      {"quantization", {{"group_size", 64}, {"bits", 4}}}};
  Json qwen = llama;
  qwen["architectures"] = {"Qwen3ForCausalLM"};
  qwen["model_type"] = "qwen3";
  // An explicit head_dim of 32, where the first config leaves it implied (64 / 4 = 16).
  qwen["head_dim"] = 32;
  qwen["tie_word_embeddings"] = true;
  // With rope_scaling removed, the field's absence is seeded too.
  qwen.erase("rope_scaling");
  // Quantization with a per-module entry: 8-bit groups of 32 by default, and 4-bit groups of 64
  // for model.embed_tokens.
  qwen["quantization"] = {
      {"group_size", 32}, {"bits", 8}, {"model.embed_tokens", {{"group_size", 64}, {"bits", 4}}}};
  return {llama.dump(), qwen.dump(2)};
}

std::vector<std::string> chatTemplates() {
  return {
      "{{ bos_token }}{% for message in messages %}{{ '<|' + message['role'] + '|>\\n' + message['content'] "
      "| trim }}"
      "{% if not loop.last %}\\n{% endif %}{% endfor %}{% if add_generation_prompt %}<|assistant|>{% endif "
      "%}",
      "{%- set ns = namespace(system='', count=0) -%}{%- for m in messages -%}{%- if m.role == 'system' -%}"
      "{%- set ns.system = m.content -%}{%- else -%}{%- set ns.count = ns.count + 1 -%}{%- endif -%}{%- "
      "endfor -%}"
      "{{ ns.system | upper }}{{ ns.count }}{{ tools | tojson(indent=4) }}{{ messages | "
      "map(attribute='role') | join(',') }}",
      "{% macro render(items) %}{% for key, value in items | dictsort %}{{ key }}={{ value | string }};{% "
      "endfor %}"
      "{% endmacro %}{{ render({'a': 1, 'b': [1, 2, 3][1:], 'c': 'x' * 3}) }}{% if messages | length > 1 %}"
      "{{ raise_exception('too many') }}{% endif %}{{ strftime_now('%Y-%m-%d') }}",
      "{% for m in messages | selectattr('role', 'equalto', 'user') | reject('none') %}{{ m.content.split(' "
      "')[0] "
      "| replace('a', 'b') | title }}{{ loop.index0 }}{% else %}none{% endfor %}{{ (messages[-1].content | "
      "length) is divisibleby 2 }}{{ '%d'|format(3) if 'x' in 'xyz' else 0 }}",
  };
}

// The records as the app writes them; the first byte picks the kind (JsonRecordsFuzzer.cpp).
std::vector<std::string> jsonRecords() {
  // One id serves every record; the edge even uses it both as its own id and as its source.
  const Uuid id = Uuid::random();
  const platform::Timestamp now = platform::currentTimestamp();
  // Each seed is the kind byte followed by the JSON text, which is what the records fuzzer reads:
  // data[0] modulo Count picks the kind, and the rest is parsed.
  const auto seed = [](JsonRecordKind kind, const nlohmann::json& json) {
    return std::string(1, static_cast<char>(kind)) + json.dump();
  };
  GraphNode node{
      .id = id, .label = "Marie Curie", .type = NodeType::Entity, .summary = "physicist", .metadata = {}};
  node.metadata.value = {{"entityType", "person"}, {"sourceFile", "notes.pdf"}};
  const GraphEdge edge{
      .id = id, .sourceId = id, .targetId = Uuid::random(), .relation = "studied", .weight = 0.5};
  ImportTask task;
  task.id = id;
  task.kbId = Uuid::random();
  task.status = ImportTaskStatus::Running;
  // One bookmark of five bytes, so the byte-list field is seeded with content.
  task.fileBookmarkDatas = {std::vector<std::byte>(5, std::byte{0x2A})};
  task.completedFileNames = {"a.pdf"};
  task.totalCount = 2;
  task.progress = 0.5;
  task.createdAt = task.updatedAt = now;
  task.currentFileName = "b.docx";
  const KnowledgeBaseMetadata knowledgeBase{
      .id = id, .name = "Physics", .createdAt = now, .description = "notes", .embeddingDimension = 256};
  nlohmann::ordered_json document;
  // Written through to_json into an ordered_json, the same way roundTripDocument in the records
  // fuzzer writes a document back.
  to_json(document, semblant::SemblantDocument(id, "text", {0.6f, 0.8f}));
  const DeviceCapability device{.deviceType = DeviceType::MacMini,
                                .chipType = ChipType::Intel,
                                .totalMemoryGB = 16,
                                .availableMemoryGB = 12,
                                .gpuCoreCount = 0,
                                .cpuCoreCount = 8,
                                .hasNeuralEngine = false,
                                .metalSupported = false,
                                .recommendedModelSize = ModelSize::Small,
                                .supportedModelSizes = {ModelSize::Small},
                                .estimatedInferenceSpeed = 2.0,
                                .thermalThrottlingRisk = ThermalRisk::Low};
  // The catalog's first entry, with its local path and update time set here so that both fields
  // carry values in the seed.
  LLMModel chatModel = LLMModel::catalog().front();
  chatModel.localPath = "/home/u/.cache/models/x";
  chatModel.lastUpdated = now;
  // One seed per kind, in enum order; the last one is a bare ModelScheme value converted to JSON.
  return {seed(JsonRecordKind::GraphNode, node),
          seed(JsonRecordKind::GraphEdge, edge),
          seed(JsonRecordKind::ImportTask, task),
          seed(JsonRecordKind::KnowledgeBase, knowledgeBase),
          seed(JsonRecordKind::SemblantDocument, document),
          seed(JsonRecordKind::DeviceCapability, device),
          seed(JsonRecordKind::LLMModel, chatModel),
          seed(JsonRecordKind::EmbeddingModel, EmbeddingModel::catalog().front()),
          seed(JsonRecordKind::OCRModel, OCRModel::catalog().front()),
          seed(JsonRecordKind::ModelScheme, ModelScheme::Professional)};
}

}  // namespace

// Built on the first call and kept for the whole process. The order must stay fixed, because the
// encode seeds pick a tokenizer by its index.
const std::vector<std::string>& fuzzTokenizerJsons() {
  static const std::vector<std::string> jsons = {byteLevelBpe().dump(), splitThenByteLevelBpe().dump(),
                                                 wordPiece().dump(), unigram().dump(),
                                                 sentencePieceBpe().dump()};
  return jsons;
}

std::map<std::string, std::vector<std::string>> fuzzSeeds() {
  std::map<std::string, std::vector<std::string>> seeds;
  // Three files that differ in dtype, rank and metadata: F32 4x3 with metadata, F16 2x8 without,
  // and BF16 of rank 1 with.
  seeds["safetensors_fuzzer"] = {safetensorsFile(Dtype::F32, {4, 3}, true),
                                 safetensorsFile(Dtype::F16, {2, 8}, false),
                                 safetensorsFile(Dtype::BF16, {16}, true)};
  seeds["model_config_fuzzer"] = modelConfigs();
  seeds["static_embedding_fuzzer"] = staticEmbeddingFiles();
  seeds["tokenizer_json_fuzzer"] = fuzzTokenizerJsons();
  // Each of the five tokenizers gets both texts, led by its index as one byte, which makes 10
  // seeds. The first text mixes punctuation, digits, accented Latin, CJK, an emoji, the special
  // token's text and runs of whitespace. The second has a tab, a control byte and 0xFF, a byte
  // that never occurs in valid UTF-8.
  for (std::size_t tokenizer = 0; tokenizer < fuzzTokenizerJsons().size(); ++tokenizer)
    for (const char* text :
         {"Hello world, the cat's 12345 naïve 中国 🙂<|endoftext|>\n\n  x", "  hello\tthe\x01\xff"})
      seeds["tokenizer_encode_fuzzer"].push_back(std::string(1, static_cast<char>(tokenizer)) + text);
  seeds["chat_template_fuzzer"] = chatTemplates();
  seeds["json_records_fuzzer"] = jsonRecords();
  // The first record has full and partial files, quoted and weak etags, and a size of 2^53 + 1,
  // which a double cannot hold exactly; the second record has no files.
  seeds["download_record_fuzzer"] = {
      R"({"files":{"model.safetensors":{"size":1024,"etag":"\"abc\""},"config.json":{"size":2,"etag":""}},)"
      R"("partial":{"tokenizer.json":{"size":9007199254740993,"etag":"W/\"x\""}}})",
      R"({"files":{}})"};
  // One well-formed tool call inside surrounding text, then a run of broken ones: a stray prefix,
  // a non-string name, a body that is not JSON, and a call that never closes.
  seeds["tool_call_fuzzer"] = {
      "Sure.<tool_call>\n{\"name\": \"search\", \"arguments\": {\"query\": \"x\"}}\n</tool_call> done",
      "<tool_<tool_call>{\"name\":1}</tool_call><tool_call>not json</tool_call><tool_call>{\"name\":\"a\"",
  };
  // Answers with closed and unclosed think blocks, bars inside them, extra fields, a bulleted
  // line, a CRLF line end, a non-Latin preamble, and names written with combining accents.
  seeds["analysis_answer_fuzzer"] = {
      "<think>\nreasoning|with|bars\n</think>\nAda Lovelace|Person|Wrote the first program\n"
      "Analytical Engine|Product|A mechanical computer|extra\n- Bulleted|x|y\nAda "
      "Lovelace|designed|Analytical "
      "Engine\r\n以下是实体：\n知识|Concept|",
      "<think>never closed\nA|B|C\nBob|Person\ne\u0301e\u0301|Mark|accents"};
  // The fourth seed is built with an explicit length of 20 so that it keeps its embedded NUL byte
  // and the three bytes after it; a plain literal would stop at the NUL.
  seeds["chat_keywords_fuzzer"] = {
      "<think>\nThe user asks about cats|sleep\n</think>\n\n  cats | sleep|  |naps\t\nsecond line",
      "The user asks.\n</think>cats|sleep <think>more|keywords", "<think>never closed|a|b",
      std::string("\xef\xbb\xbf\xe3\x80\x80\xe7\x8c\xab|\xe7\x9d\xa1\xe7\x9c\xa0\x00|\r\n", 20), " | |\t|"};
  // Each seed is a five-byte prefix, 32 filler bytes and a path. The filler is built by count, so
  // the second seed keeps its NUL bytes. Its path ends in a lone 0xE9, which is not valid UTF-8.
  seeds["file_bookmark_fuzzer"] = {
      std::string("MLBM\x01", 5) + std::string(32, '\x07') + "/home/user/notes.txt",
      std::string("MLBM\x01", 5) + std::string(32, '\0') + "/caf\xe9"};
  // Runs last and adds the document readers' seeds into the same map.
  addDocumentFuzzSeeds(seeds);
  return seeds;
}

}  // namespace mindloom::testing
