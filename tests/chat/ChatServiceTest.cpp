#include "chat/ChatService.h"

#include <gmock/gmock.h>

#include "runtime/MLXError.h"

namespace mindloom {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kQuestion = "How do cats sleep?";

TEST(ChatServiceTest, TakesTheFirstLineOfTheAnswerWithoutItsReasoning) {
  struct Case {
    const char* name;
    std::string answer;
    std::string keywords;
  };
  const Case cases[] = {
      {"keywords", "cats|sleep", "cats|sleep"},
      {"an explanation on the next line", "cats|sleep\nThese words find the passages.", "cats|sleep"},
      {"leading blank lines", "\n\n  cats | sleep\n", "cats | sleep"},
      {"spaces before the line break stay", "cats|sleep  \nmore", "cats|sleep  "},
      {"an empty answer", "", kQuestion},
      {"only white space", " \n\t\n ", kQuestion},
      {"a reasoning block first", "<think>\nThe user asks about cats.\n</think>\n\ncats|sleep", "cats|sleep"},
      {"a block the chat template opened", "The user asks about cats.\n</think>\ncats|sleep", "cats|sleep"},
      {"a block the token limit cut off", "<think>\nThe user asks about cats, so", kQuestion},
      {"a block after the keywords", "cats|sleep <think>maybe more", "cats|sleep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatService service([&](const std::vector<LLMMessage>&, std::int64_t, float, float, std::stop_token) {
      return c.answer;
    });
    EXPECT_EQ(service.extractKeywords(kQuestion), c.keywords);
  }
}

TEST(ChatServiceTest, AsksForAShortLowTemperatureAnswerToTheKeywordPrompt) {
  std::vector<LLMMessage> messages;
  std::int64_t maxTokens = 0;
  float temperature = 0;
  float topP = 0;
  ChatService service(
      [&](const std::vector<LLMMessage>& given, std::int64_t tokens, float t, float p, std::stop_token) {
        messages = given;
        maxTokens = tokens;
        temperature = t;
        topP = p;
        return std::string("cats");
      });
  service.extractKeywords(kQuestion);

  EXPECT_EQ(maxTokens, 100);
  EXPECT_EQ(temperature, 0.3f);
  EXPECT_EQ(topP, 0.9f);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[1], (LLMMessage{"user", kQuestion}));
  const std::string& prompt = messages[0].content;
  EXPECT_THAT(prompt, StartsWith("You are a search keyword extractor."));
  EXPECT_THAT(prompt, HasSubstr("extract 1-3 search keywords or phrases"));
  EXPECT_THAT(prompt, HasSubstr("Rules:\n1. Output only keywords separated by |\n"
                                "2. Do not include any explanations or extra text\n"
                                "3. Use the same language as the user's question\n"
                                "4. Focus on the core concepts and terms\n"));
  EXPECT_THAT(prompt, HasSubstr("\nOutput: machine learning|image recognition|neural network\n"));
  EXPECT_THAT(prompt, HasSubstr("\nOutput: Docker|containers|benefits\n"));
  EXPECT_THAT(prompt, EndsWith("\nUser question: How do cats sleep?\nOutput:"));
}

TEST(ChatServiceTest, PassesTheModelsErrorOn) {
  ChatService service([](const std::vector<LLMMessage>&, std::int64_t, float, float,
                         std::stop_token) -> std::string { throw MLXError::modelNotConfigured(); });
  try {
    service.extractKeywords(kQuestion);
    ADD_FAILURE() << "no error";
  } catch (const MLXError& error) {
    EXPECT_EQ(error.kind(), MLXError::Kind::ModelNotConfigured);
  }
}

}  // namespace
}  // namespace mindloom
