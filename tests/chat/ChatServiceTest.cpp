/*
 * Tests ChatService::extractKeywords against a scripted completion model. Each test scripts what
 * the model answers or does, then checks one of four things: the keyword text that comes back, the
 * request that was sent, that the model's error is passed on, or that a stop ends the wait for a
 * model still loading. The cases show how the result is chosen. It is the first non-blank line of
 * the answer after any reasoning block, with blanks taken from its front but not its end. When
 * nothing is left, it is the question itself.
 */
#include "chat/ChatService.h"

#include <gmock/gmock.h>

#include <future>

#include "runtime/languagemodel/MLXError.h"
#include "tests/fixtures/HeldTinyChatModel.h"
#include "tests/fixtures/ScriptedCompletion.h"

namespace mindloom {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both the user message sent to the model and the text extractKeywords falls back to when the
// answer yields no keywords.
constexpr const char* kQuestion = "How do cats sleep?";

TEST(ChatServiceTest, TakesTheFirstLineOfTheAnswerWithoutItsReasoning) {
  // One model answer and the exact text extractKeywords must return for it; the expected text is
  // kQuestion wherever nothing usable is left.
  struct Case {
    const char* name;
    std::string answer;
    std::string keywords;
  };
  // A closing "</think>" alone drops everything before it, as if the chat template had opened the
  // block. An opening tag with no closing one drops the rest of the answer, so the question comes
  // back. A tag after the keywords drops itself, what follows, and the space before it.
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
    // A fresh model and service per case, so nothing carries over between cases; the model ignores
    // the request and stop token and returns the case's answer.
    testing::ScriptedCompletion model([&](const LLMRequest&, std::stop_token) { return c.answer; });
    ChatService service(model);
    EXPECT_EQ(service.extractKeywords(kQuestion), c.keywords);
  }
}

TEST(ChatServiceTest, AsksForAShortLowTemperatureAnswerToTheKeywordPrompt) {
  // A copy of the one request extractKeywords sends, checked after the call returns.
  LLMRequest asked;
  testing::ScriptedCompletion model([&](const LLMRequest& request, std::stop_token) {
    asked = request;
    return std::string("cats");
  });
  ChatService service(model);
  service.extractKeywords(kQuestion);

  // A short capped answer at low temperature, with no tools offered, since only one line of
  // keywords is wanted.
  EXPECT_EQ(asked.maxTokens, 100);
  EXPECT_EQ(asked.temperature, 0.3f);
  EXPECT_EQ(asked.topP, 0.9f);
  EXPECT_FALSE(asked.tools.has_value());
  const std::vector<LLMMessage>& messages = asked.messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  // The question goes to the model unchanged, as the only user message after the system prompt.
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
  // The prompt ends with the question and a bare "Output:", so the model continues the pattern of
  // the worked examples before it.
  EXPECT_THAT(prompt, EndsWith("\nUser question: How do cats sleep?\nOutput:"));
}

TEST(ChatServiceTest, PassesTheModelsErrorOn) {
  testing::ScriptedCompletion model(
      [](const LLMRequest&, std::stop_token) -> std::string { throw MLXError::modelNotConfigured(); });
  ChatService service(model);
  try {
    service.extractKeywords(kQuestion);
    ADD_FAILURE() << "no error";
  } catch (const MLXError& error) {
    // The error keeps its kind; it is not turned into the question fallback that an empty answer
    // gets.
    EXPECT_EQ(error.kind(), MLXError::Kind::ModelNotConfigured);
  }
}

// A question asked while start-up still loads the model waits for that load: the stop of its
// answer (the conversation deleted, the application quitting) ends that wait at once.
TEST(ChatServiceTest, AStopEndsTheWaitForTheModelsLoad) {
  // The fixture's load is started but held until finish(), so the model stays in the loading
  // state.
  testing::HeldTinyChatModel model;
  ChatService service(model.loader);
  model.load.start(model.loader);
  std::stop_source stop;
  // Run on its own thread, because extractKeywords blocks on the load and the test thread must
  // stay free to request the stop.
  std::future<std::string> keywords =
      std::async(std::launch::async, [&] { return service.extractKeywords(kQuestion, stop.get_token()); });
  // Waits until one caller waits on the load, so the stop reaches extractKeywords while it waits
  // and not before it starts.
  model.load.waitForWaiters(1);
  stop.request_stop();
  // Back with nothing from the model (the question stands in) while the load goes on.
  EXPECT_EQ(keywords.get(), kQuestion);
  // The stop ends only this caller's wait; the load itself goes on.
  EXPECT_TRUE(model.loader.isLoading());
  // Releases the held load so the fixture can be torn down.
  model.load.finish();
}

}  // namespace
}  // namespace mindloom
