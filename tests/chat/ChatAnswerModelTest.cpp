// The application's answers: the chat strategy's stream handed to the main thread.
#include "chat/ChatAnswerModel.h"

#include <gmock/gmock.h>

#include <QObject>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "platform/files/AppPaths.h"
#include "runtime/languagemodel/LocalLLMStrategy.h"
#include "runtime/languagemodel/MLXLLMLoader.h"
#include "tests/fixtures/HeldLogLine.h"
#include "tests/fixtures/HeldTinyChatModel.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/TinyChatModelFixture.h"

namespace mindloom {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

constexpr const char* kStrategyLogger = "ziz.mindloom.localllm/strategy";
constexpr const char* kLoaderLogger = "ziz.mindloom.llm.loader/loader";
constexpr const char* kModelId = "tiny-org/Tiny-Chat";

class LocalLLMStrategyAnswersTest : public ::testing::Test {
 protected:
  LocalLLMStrategyAnswersTest() {
    const auto folder = platform::files::AppPaths::cachesFolder() / "models" / kModelId;
    std::filesystem::create_directories(folder);
    testing::writeTinyChatModel(folder, {});
    m_loader.setCurrentModelId(kModelId);
  }

  // What reached the main thread, in order.
  struct Received {
    std::vector<std::string> chunks;
    bool ended = false;
    std::exception_ptr error;
  };
  ChatAnswerModel::Handler recordInto(Received& received, std::function<void()> afterChunk = {}) {
    return {[&received, afterChunk](const std::string& chunk) {
              received.chunks.push_back(chunk);
              if (afterChunk) afterChunk();
            },
            [&received](std::exception_ptr error) {
              received.ended = true;
              received.error = std::move(error);
            }};
  }

  testing::TemporaryAppFolders m_folders;
  testing::LogCapture m_log;
  MLXLLMLoader m_loader{MLXLLMLoader::Settings{
      .cachesFolder = {}, .pollInterval = std::chrono::milliseconds(1), .threadCount = 1}};
  LocalLLMStrategy m_strategy{m_loader};
  LocalLLMStrategyAnswers m_answers{m_strategy};
  const std::vector<LLMChatMessage> m_question = {
      {platform::Uuid::random(), LLMChatMessage::MessageRole::User, "hi"}};
};

TEST_F(LocalLLMStrategyAnswersTest, NoChunkFollowsAStopThatCameWhileItWasOnItsWay) {
  // The worker holds its third chunk until the main thread has asked to stop; that chunk then
  // reaches the main thread after the stop.
  testing::HeldLogLine hold(kStrategyLogger, "chatStream: received chunk #3,");
  QObject receiver;
  std::stop_source stop;
  Received received;
  m_answers.streamAnswer(m_question, "", &receiver,
                         recordInto(received,
                                    [&] {
                                      if (received.chunks.size() != 2) return;
                                      hold.waitUntilHeld();
                                      stop.request_stop();
                                      hold.release();
                                    }),
                         stop.get_token());
  ASSERT_TRUE(QTest::qWaitFor([&] { return received.ended; }, 60'000));
  EXPECT_EQ(received.chunks.size(), 2u);
  EXPECT_EQ(received.error, nullptr);
  // The generation stopped at the step after the third chunk rather than running to 1024 tokens.
  EXPECT_THAT(m_log.messages(kLoaderLogger, spdlog::level::info),
              Contains("Generation finished, total chunks yielded: 3"));
}

TEST_F(LocalLLMStrategyAnswersTest, AReceiverThatGoesAwayHearsNothingMoreAndTheGenerationRunsOn) {
  // The worker waits before its second chunk until the receiver has gone.
  testing::HeldLogLine hold(kStrategyLogger, "chatStream: received chunk #2,");
  auto receiver = std::make_unique<QObject>();
  Received received;
  m_answers.streamAnswer(m_question, "", receiver.get(), recordInto(received), {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !received.chunks.empty(); }, 60'000));
  receiver.reset();
  hold.release();
  // The model serves one generation at a time, so this one runs after the stream's has ended.
  m_loader.complete({.messages = {{"user", "hi"}},
                     .tools = std::nullopt,
                     .maxTokens = 1,
                     .temperature = 0.6f,
                     .topP = 0.95f},
                    {});
  QCoreApplication::processEvents();
  EXPECT_THAT(m_log.messages(kStrategyLogger, spdlog::level::info),
              Contains(StartsWith("chatStream: received chunk #3,")));
  EXPECT_EQ(received.chunks.size(), 1u);
  EXPECT_FALSE(received.ended);
}

// An answer asked for while start-up still loads the model waits for that load: a stop (the
// conversation deleted, the application quitting) ends the wait and the answer at once.
TEST(LocalLLMStrategyAnswersStopTest, AStopEndsTheWaitForTheModelsLoad) {
  testing::HeldTinyChatModel model;
  LocalLLMStrategy strategy(model.loader);
  LocalLLMStrategyAnswers answers(strategy);
  model.load.start(model.loader);
  QObject receiver;
  std::stop_source stop;
  std::vector<std::string> chunks;
  bool ended = false;
  std::exception_ptr error;
  answers.streamAnswer({{platform::Uuid::random(), LLMChatMessage::MessageRole::User, "hi"}}, "", &receiver,
                       {[&](const std::string& chunk) { chunks.push_back(chunk); },
                        [&](std::exception_ptr end) {
                          ended = true;
                          error = std::move(end);
                        }},
                       stop.get_token());
  model.load.waitForWaiters(1);
  stop.request_stop();
  // Ended as stopped, with nothing said, while the load goes on for start-up.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 60'000));
  EXPECT_EQ(error, nullptr);
  EXPECT_TRUE(chunks.empty());
  EXPECT_TRUE(model.loader.isLoading());
  model.load.finish();
}

}  // namespace
}  // namespace mindloom
