#pragma once

// The seed corpus of each fuzzer, made by code: small valid inputs of every format the fuzzers
// read, so that a short run starts from inputs that reach deep into the parsers rather than
// from bytes that fail the first check.

#include <map>
#include <string>
#include <vector>

namespace mindloom::testing {

// The records the JSON records fuzzer decodes, told apart by the input's first byte.
enum class JsonRecordKind : unsigned char {
  GraphNode,
  GraphEdge,
  ImportTask,
  KnowledgeBase,
  SemblantDocument,
  DeviceCapability,
  LLMModel,
  EmbeddingModel,
  OCRModel,
  ModelScheme,
  Count
};

// Small tokenizer.json files, one of each model kind and of the normalizers, pre-tokenizers and
// decoders real files combine. The encode fuzzer encodes with them; the first is byte-level BPE.
const std::vector<std::string>& fuzzTokenizerJsons();

// Fuzzer name -> its seed inputs.
std::map<std::string, std::vector<std::string>> fuzzSeeds();

// The seeds of the document readers' fuzzers (DocumentFuzzSeeds.cpp), added to `seeds`.
void addDocumentFuzzSeeds(std::map<std::string, std::vector<std::string>>& seeds);

}  // namespace mindloom::testing
