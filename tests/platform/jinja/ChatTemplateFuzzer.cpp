// A chat template comes with a downloaded model: any template must render within the limits or
// fail with a ChatTemplateError, never crash, hang or exhaust memory.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/jinja/ChatTemplateError.h"
#include "platform/jinja/JinjaTemplate.h"

using namespace mindloom::platform::jinja;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const nlohmann::ordered_json context = nlohmann::ordered_json::parse(R"({
    "messages": [
      {"role": "system", "content": "You are helpful."},
      {"role": "user", "content": [{"type": "text", "text": "Look"}, {"type": "image"}]},
      {"role": "assistant", "content": null, "reasoning_content": "think",
       "tool_calls": [{"type": "function", "function": {"name": "search", "arguments": {"q": "x"}}}]},
      {"role": "tool", "content": "{\"result\": 1}"},
      {"role": "user", "content": "Thanks"}
    ],
    "tools": [{"type": "function", "function": {"name": "search", "description": "Find",
               "parameters": {"type": "object", "properties": {"q": {"type": "string"}}}}}],
    "add_generation_prompt": true, "bos_token": "<s>", "eos_token": "</s>", "enable_thinking": false
  })");
  JinjaRenderOptions options;
  options.now = std::chrono::system_clock::time_point(std::chrono::seconds(1721995200));
  // Smaller caps than a chat needs keep each run short; they are what is being tested.
  options.limits.maxOutputBytes = 1 << 20;
  options.limits.maxListItems = 1 << 16;
  options.limits.maxSteps = 200'000;
  try {
    const JinjaTemplate parsed(std::string_view(reinterpret_cast<const char*>(data), size));
    parsed.render(context, options);
  } catch (const ChatTemplateError&) {
  }
  return 0;
}
