#include "runtime/LocalLLMStrategy.h"

#include <gmock/gmock.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <QEventLoop>
#include <QFutureWatcher>
#include <QSignalSpy>
#include <QTimer>
#include <atomic>
#include <latch>
#include <unordered_set>

#include "platform/files/AppPaths.h"
#include "runtime/MLXError.h"
#include "runtime/MLXLLMLoader.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/TinyChatModelFixture.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kLogger = "ziz.mindloom.localllm/strategy";
constexpr const char* kLoaderLogger = "ziz.mindloom.llm.loader/loader";
constexpr const char* kModelId = "tiny-org/Tiny-Chat";

// Holds the thread that writes a message starting with `prefix` to the logger `name` in that
// call until release(), so that a test acts while a generation waits at a known chunk. It sits
// on that one logger, not on the sinks all loggers share, so that other threads log on meanwhile.
// Its sink stays on the logger, letting everything pass once released: after a failed check a
// held thread may still be inside it when the test ends.
class HeldLogLine {
 public:
  HeldLogLine(const char* name, std::string prefix) : m_sink(std::make_shared<Sink>(std::move(prefix))) {
    spdlog::get(name)->sinks().push_back(m_sink);
  }
  ~HeldLogLine() { release(); }
  HeldLogLine(const HeldLogLine&) = delete;
  HeldLogLine& operator=(const HeldLogLine&) = delete;

  // Returns once a thread is held.
  void waitUntilHeld() { m_sink->waitUntilHeld(); }
  void release() { m_sink->release(); }

 private:
  class Sink : public spdlog::sinks::sink {
   public:
    explicit Sink(std::string prefix) : m_prefix(std::move(prefix)) {}
    void waitUntilHeld() { m_held.wait(); }
    void release() {
      if (!m_released.test_and_set()) m_open.count_down();
    }
    void log(const spdlog::details::log_msg& message) override {
      if (!std::string_view(message.payload.data(), message.payload.size()).starts_with(m_prefix)) return;
      m_held.count_down();
      m_open.wait();
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

   private:
    const std::string m_prefix;
    std::atomic_flag m_released;
    std::latch m_held{1};
    std::latch m_open{1};
  };

  const std::shared_ptr<Sink> m_sink;
};

// The question-answering prompt as designed, line by line.
std::string designedPrompt() {
  const char* lines[] = {
      "You are a Q&A assistant based on a professional knowledge base. Your task is to answer user questions "
      "based on the provided [Known Information].",
      "",
      "### Behavior Guidelines:",
      "1. **Faithful to Source**: Only use content from [Known Information] to answer. Strictly prohibited "
      "from adding any knowledge or common sense outside the known information.",
      "2. **Reject Hallucination**: If the user's question cannot be found in [Known Information], or if the "
      "information is insufficient to make a judgment, directly reply: \"Sorry, no relevant information "
      "found in the existing knowledge base.\", do not attempt to fabricate.",
      "3. **Citation Source**: If the answer consists of multiple information fragments, briefly state which "
      "content was referenced at the end of the answer.",
      "4. **Stay Concise**: Do not use meaningless opening remarks (such as \"According to the information "
      "you provided...\"), get straight to the point.",
      "",
      "### Known Information:",
  };
  std::string prompt;
  for (const char* line : lines) prompt += std::string(line) + "\n";
  return prompt;
}

// Waits, with the event loop running, until the future is done.
template <typename T>
void waitFor(const QFuture<T>& future) {
  QFutureWatcher<T> watcher;
  QSignalSpy done(&watcher, &QFutureWatcher<T>::finished);
  watcher.setFuture(future);
  if (!future.isFinished()) {
    EXPECT_TRUE(done.wait(60'000));
  }
}

LLMChatMessage message(LLMChatMessage::MessageRole role, std::string content) {
  return {.id = platform::Uuid::random(), .role = role, .content = std::move(content)};
}

// The template shows what reached it by failing with it.
constexpr const char* kEchoTemplate =
    "{% set ns = namespace(text='') %}{% for m in messages %}{% set ns.text = ns.text + m['role'] + '=' + "
    "m['content'] + ';' %}{% endfor %}{{ raise_exception(ns.text) }}";

class LocalLLMStrategyTest : public ::testing::Test {
 protected:
  void writeModel(const testing::TinyChatModelShape& options = {}) {
    const fs::path folder = platform::files::AppPaths::cachesFolder() / "models" / kModelId;
    fs::create_directories(folder);
    testing::writeTinyChatModel(folder, options);
    m_loader.setCurrentModelId(kModelId);
  }

  // Runs the stream to its end; the pieces in order, or the error description.
  struct Outcome {
    QStringList chunks;
    QString error;
  };
  Outcome run(const std::vector<LLMChatMessage>& messages, const QString& context) {
    LLMChatStream* stream = m_strategy.chatStream(messages, context);
    Outcome outcome;
    bool ended = false;
    QEventLoop loop;
    QObject::connect(stream, &LLMChatStream::chunkReceived, stream,
                     [&](const QString& chunk) { outcome.chunks << chunk; });
    QObject::connect(stream, &LLMChatStream::finished, &loop, [&] {
      ended = true;
      loop.quit();
    });
    QObject::connect(stream, &LLMChatStream::failed, &loop, [&] {
      ended = true;
      outcome.error = stream->errorDescription();
      loop.quit();
    });
    QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(ended) << "the stream did not end";
    return outcome;
  }

  testing::TemporaryAppFolders m_folders;
  testing::LogCapture m_log;
  MLXLLMLoader m_loader{MLXLLMLoader::Settings{.cachesFolder = {},
                                               .pollInterval = std::chrono::milliseconds(1),
                                               .onWaitForLoad = {},
                                               .threadCount = 1}};
  LocalLLMStrategy m_strategy{m_loader};
};

TEST_F(LocalLLMStrategyTest, KnowledgeBasePromptIsTheDesignedText) {
  EXPECT_EQ(LocalLLMStrategy::knowledgeBaseSystemPrompt(), designedPrompt());
  EXPECT_EQ(designedPrompt().size(), 931u);
  EXPECT_STREQ(LocalLLMStrategy::kPlainSystemPrompt, "You are an intelligent assistant.");
}

TEST_F(LocalLLMStrategyTest, PutsTheSystemMessageFirstAndMapsRoles) {
  writeModel({.chatTemplate = kEchoTemplate});
  using Role = LLMChatMessage::MessageRole;
  const std::vector<LLMChatMessage> conversation = {message(Role::User, "Q1"), message(Role::Assistant, "A1"),
                                                    message(Role::Tool, "T1"), message(Role::User, "Q2")};
  const struct {
    const char* name;
    std::vector<LLMChatMessage> messages;
    QString context;
    std::string reached;
    const char* logged;
  } cases[] = {
      {"no context", conversation, "",
       "system=You are an intelligent assistant.;user=Q1;assistant=A1;assistant=T1;user=Q2;",
       "chatStream: 5 messages, context length: 0"},
      {"a context of one space",
       {message(Role::User, "Q")},
       " ",
       "system=" + designedPrompt() + " ;user=Q;",
       "chatStream: 2 messages, context length: 1"},
      {"a context",
       {message(Role::User, "Q")},
       "Paris is in France.",
       "system=" + designedPrompt() + "Paris is in France.;user=Q;",
       "chatStream: 2 messages, context length: 19"},
      {"an empty conversation",
       {},
       "",
       "system=You are an intelligent assistant.;",
       "chatStream: 1 messages, context length: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.clear();
    const Outcome outcome = run(c.messages, c.context);
    EXPECT_TRUE(outcome.error.toStdString().ends_with(": " + c.reached)) << outcome.error.toStdString();
    EXPECT_THAT(m_log.messages(kLogger, spdlog::level::info), Contains(c.logged));
  }
}

TEST_F(LocalLLMStrategyTest, FailsTheStreamAndChatWhenNoModelIsConfigured) {
  const char* expected = "Model not configured, please call setCurrentModelId to set model ID first";
  const Outcome outcome = run({message(LLMChatMessage::MessageRole::User, "hi")}, "");
  EXPECT_EQ(outcome.error, expected);
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err),
              Contains(std::string("chatStream: error - ") + expected));

  QFuture<QString> answer = m_strategy.chat({message(LLMChatMessage::MessageRole::User, "hi")}, "");
  waitFor(answer);
  try {
    answer.result();
    ADD_FAILURE() << "chat() did not fail";
  } catch (const MLXError& error) {
    EXPECT_EQ(error.kind(), MLXError::Kind::ModelNotConfigured);
  }
}

TEST_F(LocalLLMStrategyTest, StreamsATinyModelsAnswerInOrderEndToEnd) {
  writeModel();
  const Outcome outcome = run({message(LLMChatMessage::MessageRole::User, "PRIVATE-QUESTION: what is due?")},
                              "PRIVATE-CONTEXT: the invoice");
  ASSERT_TRUE(outcome.error.isEmpty()) << outcome.error.toStdString();
  ASSERT_FALSE(outcome.chunks.isEmpty());

  // The worker logged every chunk it forwarded, numbered from 1, before the main thread got it.
  std::vector<std::string> expected;
  for (qsizetype index = 0; index < outcome.chunks.size(); ++index)
    expected.push_back("chatStream: received chunk #" + std::to_string(index + 1) +
                       ", length: " + std::to_string(outcome.chunks[index].size()));
  std::vector<std::string> logged;
  for (const std::string& line : m_log.messages(kLogger, spdlog::level::info))
    if (line.starts_with("chatStream: received chunk")) logged.push_back(line);
  EXPECT_THAT(logged, ElementsAreArray(expected));
  EXPECT_THAT(
      m_log.messages(kLogger, spdlog::level::info),
      Contains("chatStream: stream finished, total chunks: " + std::to_string(outcome.chunks.size())));

  QFuture<QString> answer =
      m_strategy.chat({message(LLMChatMessage::MessageRole::User, "PRIVATE-QUESTION again")}, "");
  waitFor(answer);
  EXPECT_FALSE(answer.result().isEmpty());

  for (const auto& line : m_log.lines()) {
    if (line.level >= spdlog::level::info) {
      EXPECT_THAT(line.message, Not(HasSubstr("PRIVATE-QUESTION")));
      EXPECT_THAT(line.message, Not(HasSubstr("PRIVATE-CONTEXT")));
    }
  }
}

TEST_F(LocalLLMStrategyTest, ACancelledStreamDeliversNoFurtherChunkAndFreesTheModel) {
  writeModel();
  // The consumer cancels while the worker holds its third chunk, which then reaches the main
  // thread after the cancel.
  HeldLogLine hold(kLogger, "chatStream: received chunk #3,");
  LLMChatStream* stream = m_strategy.chatStream({message(LLMChatMessage::MessageRole::User, "hi")}, "");
  QStringList chunks;
  QObject::connect(stream, &LLMChatStream::chunkReceived, stream, [&](const QString& chunk) {
    chunks << chunk;
    if (chunks.size() == 2) {
      hold.waitUntilHeld();
      stream->cancel();
      hold.release();
    }
  });
  QSignalSpy finished(stream, &LLMChatStream::finished);
  ASSERT_TRUE(finished.wait(60'000));
  EXPECT_EQ(chunks.size(), 2);
  // The generation stopped at the step after the third chunk rather than running to 1024 tokens.
  EXPECT_THAT(m_log.messages(kLoaderLogger, spdlog::level::info),
              Contains("Generation finished, total chunks yielded: 3"));

  QFuture<QString> answer = m_strategy.chat({message(LLMChatMessage::MessageRole::User, "again")}, "");
  waitFor(answer);
  EXPECT_FALSE(answer.result().isEmpty()) << "the next answer did not run";
}

TEST_F(LocalLLMStrategyTest, AConsumerThatStopsReadingDoesNotStopTheGeneration) {
  writeModel();
  // The worker waits before its second chunk until the reader has gone.
  HeldLogLine hold(kLogger, "chatStream: received chunk #2,");
  LLMChatStream* stream = m_strategy.chatStream({message(LLMChatMessage::MessageRole::User, "hi")}, "");
  QSignalSpy chunks(stream, &LLMChatStream::chunkReceived);
  ASSERT_TRUE(chunks.wait(30'000));
  delete stream;  // the reader goes away after its first chunk
  hold.release();
  // The model serves one generation at a time, so this one runs after the stream's has ended.
  m_loader.generate({{{"role", "user"}, {"content", "hi"}}}, std::nullopt, 1, 0.6f, 0.95f);
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::info),
              Contains(StartsWith("chatStream: received chunk #3,")));
}

TEST(LLMChatMessageTest, ComparesAndHashesAllThreeFields) {
  using Role = LLMChatMessage::MessageRole;
  const platform::Uuid id = platform::Uuid::random();
  const LLMChatMessage a{.id = id, .role = Role::User, .content = "hello"};
  const LLMChatMessage same{.id = id, .role = Role::User, .content = "hello"};
  EXPECT_EQ(a, same);
  EXPECT_EQ(std::hash<LLMChatMessage>{}(a), std::hash<LLMChatMessage>{}(same));
  EXPECT_NE(a, (LLMChatMessage{.id = platform::Uuid::random(), .role = Role::User, .content = "hello"}));
  EXPECT_NE(a, (LLMChatMessage{.id = id, .role = Role::Assistant, .content = "hello"}));
  EXPECT_NE(a, (LLMChatMessage{.id = id, .role = Role::User, .content = "hello!"}));
  EXPECT_EQ((std::unordered_set<LLMChatMessage>{a, same}).size(), 1u);
}

TEST(LLMChatMessageTest, RolesReadOnlyTheirExactRawTexts) {
  using Role = LLMChatMessage::MessageRole;
  const struct {
    const char* text;
    std::optional<Role> role;
  } cases[] = {{"user", Role::User},   {"assistant", Role::Assistant}, {"tool", Role::Tool},
               {"User", std::nullopt}, {"system", std::nullopt},       {"", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(messageRoleFromRawValue(c.text), c.role) << c.text;
    if (c.role) {
      EXPECT_EQ(rawValue(*c.role), c.text);
    }
  }
}

}  // namespace
}  // namespace mindloom
