#pragma once

// A tiny chat model in the real layout of a hub repository (the tiny decoder and byte-level
// tokenizer of TinyChatModelFixture) whose every answer is one fixed line, so that an import run
// by the real loader finds the same entity in every file. Header-only.
//
// How it answers: its attention and feed-forward outputs are zero, so the last position's
// hidden state is the embedding of the last token alone, and the model is a table from one
// token to the next. The prompt of every chat ends with "\n" (the template's
// "<|im_start|>assistant\n"); "\n" leads to the line's first byte, each byte to the next, and
// the last byte to "<|im_end|>", which ends the answer. The line's bytes (and "\n") must be
// distinct.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inference/SafetensorsReader.h"
#include "platform/inference/SafetensorsWriter.h"
#include "tests/fixtures/TinyChatModelFixture.h"

namespace mindloom::testing {

inline void writeRepeatingChatModel(const std::filesystem::path& folder, std::string_view line) {
  namespace inference = platform::inference;
  std::vector<int> chain = {'\n'};
  for (const char byte : line) chain.push_back(static_cast<unsigned char>(byte));
  if (std::set<int>(chain.begin(), chain.end()).size() != chain.size())
    throw std::invalid_argument("the answer's bytes and \"\\n\" must be distinct");

  TinyModelShape options;
  options.modelType = "llama";
  options.tieWordEmbeddings = false;
  options.vocabSize = kChatVocabSize;
  options.maxPositions = 32'768;  // a prompt holds up to 2,000 characters of a file, several bytes each
  options.configEndIds = {kChatImEnd};
  options.generationEndIds = {kChatImEnd};
  writeTinyModel(folder, options);
  std::ofstream(folder / "tokenizer.json") << tinyChatTokenizerJson(false).dump();
  std::ofstream(folder / "tokenizer_config.json")
      << nlohmann::json{{"eos_token", "<|im_end|>"}, {"chat_template", kChatMlTemplate}}.dump();

  // Token `chain[k]` is the k-th basis vector; the row of the token after it reads that vector.
  const std::int64_t hidden = options.hiddenSize;
  if (static_cast<std::int64_t>(chain.size()) > hidden) throw std::invalid_argument("answer too long");
  std::vector<float> embeddings(static_cast<std::size_t>(options.vocabSize * hidden), 0.0f);
  std::vector<float> head(static_cast<std::size_t>(options.vocabSize * hidden), 0.0f);
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const int next = k + 1 < chain.size() ? chain[k + 1] : kChatImEnd;
    embeddings[static_cast<std::size_t>(chain[k] * hidden) + k] = 1.0f;
    head[static_cast<std::size_t>(next * hidden) + k] = 10.0f;  // far above every other logit
  }

  const auto file = folder / "model.safetensors";
  inference::SafetensorsWriter writer;
  {
    const auto reader = inference::SafetensorsReader::open(file);
    for (const inference::SafetensorsTensor& tensor : reader.tensors()) {
      const std::string& name = tensor.name;
      std::vector<float> values(static_cast<std::size_t>(tensor.elementCount()), 0.0f);
      if (name == "model.embed_tokens.weight") {
        values = embeddings;
      } else if (name == "lm_head.weight") {
        values = head;
      } else if (name.ends_with("norm.weight")) {
        values.assign(values.size(), 1.0f);
      } else if (!name.ends_with("o_proj.weight") && !name.ends_with("down_proj.weight")) {
        writer.add(name, tensor.dtype, tensor.shape, tensor.bytes);  // unused once the outputs are zero
        continue;
      }
      writer.addFloats(name, inference::Dtype::F32, tensor.shape, values);
    }
  }
  writer.write(file);
}

}  // namespace mindloom::testing
