// The keyword model's answer may hold any bytes: its keyword line is one trimmed line of the
// answer outside any reasoning block, and the keywords split from it (or from any text) are
// trimmed, non-empty pieces between vertical bars, in order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chat/ChatService.h"
#include "platform/base/Logging.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The pieces must be the non-empty trimmed runs between bars, in order.
void checkKeywords(std::string_view text) {
  const std::vector<std::string> keywords = mindloom::ChatService::splitKeywords(text);
  std::size_t searchFrom = 0;
  for (const std::string& keyword : keywords) {
    require(!keyword.empty());
    require(keyword.find('|') == std::string::npos);
    require(!isBlank(keyword.front()) && !isBlank(keyword.back()));
    const std::size_t at = text.find(keyword, searchFrom);
    require(at != std::string_view::npos);
    searchFrom = at + keyword.size();
  }
  std::size_t bars = 0;
  for (char c : text) bars += c == '|';
  require(keywords.size() <= bars + 1);
}

// A model that answers every request with the fuzzed text, whole.
struct AnswerModel : mindloom::LanguageModelPort {
  explicit AnswerModel(std::string text) : answer(std::move(text)) {}
  std::string complete(mindloom::LLMRequest, std::stop_token) override { return answer; }
  void stream(mindloom::LLMRequest, const mindloom::LLMStreamHandler& handler, std::stop_token) override {
    handler.onPiece(answer);
    handler.onFinished(nullptr);
  }
  void startStream(mindloom::LLMRequest request, mindloom::LLMStreamHandler handler,
                   std::stop_token stop) override {
    stream(std::move(request), handler, std::move(stop));
  }
  std::string answer;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mindloom::platform::makeLogger("ziz.mindloom.chat", "service")->set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);

  const std::string_view line = mindloom::ChatService::keywordLine(answer);
  // A view into the answer: one line, after any "</think>", holding no reasoning tag.
  require(line.empty() ||
          (line.data() >= answer.data() && line.data() + line.size() <= answer.data() + answer.size()));
  require(line.find('\n') == std::string_view::npos);
  require(line.find("<think>") == std::string_view::npos);
  if (const std::size_t close = answer.find("</think>"); close != std::string_view::npos && !line.empty())
    require(line.data() >= answer.data() + close + 8);

  // The service hands back the line, or the question when the line is empty.
  const std::string question = "How do cats sleep?";
  AnswerModel model{std::string(answer)};
  mindloom::ChatService service(model);
  const std::string keywords = service.extractKeywords(question);
  require(keywords == (line.empty() ? question : std::string(line)));

  checkKeywords(keywords);
  checkKeywords(answer);
  return 0;
}
