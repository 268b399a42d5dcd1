// A static embedding model's weights come from the network: any safetensors bytes must give a
// model whose embeddings stay within the file and the width it states, or an error, never an
// allocation sized by a hostile shape. The tokenizer is one of the fuzz seeds', a WordPiece one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/embeddings/EmbeddingError.h"
#include "platform/embeddings/StaticEmbeddingModel.h"
#include "platform/inference/InferenceError.h"
#include "platform/inference/SafetensorsReader.h"
#include "platform/tokenizers/Tokenizer.h"
#include "tests/fuzz/FuzzSeeds.h"

using namespace mindloom::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const embeddings::StaticEmbeddingModel model(
        tokenizers::Tokenizer::fromJson(mindloom::testing::fuzzTokenizerJsons()[2]),
        inference::SafetensorsReader::parse(std::string(reinterpret_cast<const char*>(data), size)),
        {.table = "embeddings", .mapping = "mapping", .weights = "weights"});
    const embeddings::EmbeddingTensor one = model.encode("the cats, unaffable.", {.normalize = true});
    if (one.values.size() != static_cast<std::size_t>(model.dimension())) std::abort();
    const std::string texts[] = {"", "the the cat"};
    model.encodeBatch(texts, {.normalize = false});
  } catch (const embeddings::EmbeddingError&) {
  } catch (const inference::InferenceError&) {
  }
  return 0;
}
