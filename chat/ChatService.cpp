#include "chat/ChatService.h"

#include <spdlog/logger.h>

#include "platform/base/Graphemes.h"
#include "platform/base/Logging.h"
#include "platform/base/UnicodeTrim.h"

namespace mindloom {
namespace {

constexpr std::string_view kKeywordInstruction =
    "You are a search keyword extractor. Read the user's question and extract 1-3 search keywords or phrases "
    "that would be most effective for searching a knowledge base.\n"
    "\n"
    "Rules:\n"
    "1. Output only keywords separated by |\n"
    "2. Do not include any explanations or extra text\n"
    "3. Use the same language as the user's question\n"
    "4. Focus on the core concepts and terms\n"
    "\n"
    "Examples:\n"
    "User: \"How does machine learning work in image recognition?\"\n"
    "Output: machine learning|image recognition|neural network\n"
    "\n"
    "User: \"What are the benefits of using Docker containers?\"\n"
    "Output: Docker|containers|benefits\n"
    "\n"
    "User question: ";

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::size_t kLoggedQuestionCharacters = 50;

}  // namespace

ChatService::ChatService(LanguageModelPort& model)
    : m_model(model), m_logger(platform::makeLogger("ziz.mindloom.chat", "service")) {}

std::string ChatService::extractKeywords(const std::string& question, std::stop_token stop) {
  // The question and the model's answer are the user's text: debug level only.
  m_logger->debug("Extracting keywords from: {}...",
                  platform::characterPrefix(question, kLoggedQuestionCharacters));
  // Stopped before it began (the application quits): no model is loaded for it.
  if (stop.stop_requested()) return question;
  LLMRequest request{.messages = {{"system", keywordPrompt(question)}, {"user", question}},
                     .tools = std::nullopt,
                     .maxTokens = kMaxTokens,
                     .temperature = kTemperature,
                     .topP = kTopP};
  const std::string answer = m_model.complete(std::move(request), std::move(stop));
  const std::string_view line = keywordLine(answer);
  m_logger->debug("Extracted keywords: {}", line);
  return line.empty() ? question : std::string(line);
}

std::string ChatService::keywordPrompt(std::string_view question) {
  std::string prompt(kKeywordInstruction);
  prompt += question;
  prompt += "\nOutput:";
  return prompt;
}

std::string_view ChatService::keywordLine(std::string_view answer) {
  // A model with a thinking mode writes its reasoning first: what counts follows the first
  // "</think>" (also when the chat template opened the block); a block still open when the
  // token limit cut the answer holds no keywords.
  if (const std::size_t close = answer.find(kThinkClose); close != std::string_view::npos)
    answer.remove_prefix(close + kThinkClose.size());
  if (const std::size_t open = answer.find(kThinkOpen); open != std::string_view::npos)
    answer = answer.substr(0, open);
  const std::string_view content = platform::trimmed(answer, platform::TrimSet::WhitespaceAndNewlines);
  return content.substr(0, content.find('\n'));
}

std::vector<std::string> ChatService::splitKeywords(std::string_view keywordText) {
  std::vector<std::string> keywords;
  std::size_t begin = 0;
  while (begin <= keywordText.size()) {
    std::size_t end = keywordText.find('|', begin);
    if (end == std::string_view::npos) end = keywordText.size();
    const std::string_view keyword =
        platform::trimmed(keywordText.substr(begin, end - begin), platform::TrimSet::BlanksAndTabs);
    if (!keyword.empty()) keywords.emplace_back(keyword);
    begin = end + 1;
  }
  return keywords;
}

}  // namespace mindloom
