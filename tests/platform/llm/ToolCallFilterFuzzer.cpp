// Generated text reaches the tool-call filter in pieces cut anywhere, markers included. Whatever
// the text and the cuts, nothing may be lost: when no call is recognised, the text that comes
// out is exactly the text that went in.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/llm/detail/ToolCallFilter.h"

using namespace mindloom::platform::llm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pieceLength = 1 + data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string out;
  int calls = 0;
  const LanguageModelHandler handler{.onText = [&](std::string_view piece) { out += piece; },
                                     .onToolCall = [&](const LanguageModelToolCall&) { ++calls; }};
  detail::ToolCallFilter filter(handler);
  for (std::size_t begin = 0; begin < text.size(); begin += pieceLength)
    filter.feed(text.substr(begin, pieceLength));
  filter.finish();
  if (calls == 0 && out != text) std::abort();
  if (out.size() > text.size()) std::abort();
  return 0;
}
