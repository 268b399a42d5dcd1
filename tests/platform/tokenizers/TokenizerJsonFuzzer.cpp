// tokenizer.json comes from the network: any text must load as a tokenizer that encodes and
// decodes without fault, or fail with a TokenizerError.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/tokenizers/Tokenizer.h"
#include "platform/tokenizers/TokenizerError.h"

using namespace mindloom::platform::tokenizers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const Tokenizer tokenizer =
        Tokenizer::fromJson(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::vector<std::int32_t> ids = tokenizer.encode(
        "Hello  world, the cat's 12345 naïve 中国 🙂\n\t x▁y <s></s>", {.addBos = true});
    tokenizer.decode(ids);
    tokenizer.decode(ids, {.skipSpecialTokens = true});
  } catch (const TokenizerError&) {
  }
  return 0;
}
