#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/languagemodel/LanguageModelPort.h"

namespace spdlog {
class logger;
}

namespace mindloom {

// Asks the local language model for one to three search keywords of a question, in the
// question's language, before the chat pipeline searches the selected knowledge bases.
//
// An actor: thread-safe, its operation blocks (a short generation, after the model's load when
// start-up has not finished it) and keeps no state. The main thread never calls it directly.
class ChatService {
 public:
  // A short, low-temperature answer: the keywords fit in one line.
  static constexpr std::int64_t kMaxTokens = 100;
  static constexpr float kTemperature = 0.3f;
  static constexpr float kTopP = 0.9f;

  // `model` must outlive the service.
  explicit ChatService(LanguageModelPort& model);
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  // The keywords as the model wrote them, separated by "|": the first line of its answer,
  // without a reasoning block; the question itself when that line is empty. Throws what the
  // model throws, unchanged. A stop request through `stop` ends a wait for the model's load at
  // once and the generation within one decoding step; the caller that asked for it is expected
  // to drop the result.
  std::string extractKeywords(const std::string& question, std::stop_token stop = {});

  // ---- The steps, for tests

  // The system message: the instruction, ending in "User question: ", then the question, a line
  // break and "Output:", so that the model continues the pattern of the examples.
  static std::string keywordPrompt(std::string_view question);
  // The answer's first line once a reasoning block ("<think>…</think>", or one left open by
  // the token limit) is removed and the rest is trimmed at both ends; spaces inside that line
  // stay. Empty when nothing is left.
  static std::string_view keywordLine(std::string_view answer);
  // The keywords of a keyword text: split at every "|", each piece trimmed of blanks and tabs,
  // empty ones dropped, in order; repeats stay.
  static std::vector<std::string> splitKeywords(std::string_view keywordText);

 private:
  LanguageModelPort& m_model;
  const std::shared_ptr<spdlog::logger> m_logger;
};

}  // namespace mindloom
