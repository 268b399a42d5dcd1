// Any text, valid UTF-8 or not, encodes to ids the tokenizer has, and any ids decode (or are
// refused with a TokenizerError), whole or one at a time. The first byte picks one of the seed
// tokenizers, one of each model kind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/tokenizers/StreamingDecoder.h"
#include "platform/tokenizers/Tokenizer.h"
#include "platform/tokenizers/TokenizerError.h"
#include "tests/fuzz/FuzzSeeds.h"

using namespace mindloom::platform::tokenizers;

namespace {

const std::vector<Tokenizer>& tokenizers() {
  static const std::vector<Tokenizer> loaded = [] {
    std::vector<Tokenizer> all;
    for (const std::string& json : mindloom::testing::fuzzTokenizerJsons())
      all.push_back(Tokenizer::fromJson(json));
    return all;
  }();
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Tokenizer& tokenizer = tokenizers()[data[0] % tokenizers().size()];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  try {
    const std::vector<std::int32_t> ids = tokenizer.encode(text, {.addBos = (data[0] & 0x80) != 0});
    for (const std::int32_t id : ids)
      if (id < 0 || id > tokenizer.maxTokenId()) std::abort();
    tokenizer.decode(ids);
  } catch (const TokenizerError&) {
  }

  // The same bytes read as ids, some of them outside the vocabulary.
  std::vector<std::int32_t> arbitrary;
  for (std::size_t i = 1; i + 1 < size; i += 2)
    arbitrary.push_back(
        static_cast<std::int32_t>((data[i] << 8 | data[i + 1]) % (tokenizer.maxTokenId() + 8)));
  try {
    tokenizer.decode(arbitrary, {.skipSpecialTokens = true});
    StreamingDecoder decoder(tokenizer);
    for (const std::int32_t id : arbitrary) decoder.push(id);
    decoder.flush();
  } catch (const TokenizerError&) {
  }
  return 0;
}
