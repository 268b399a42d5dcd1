/*
 * Tests LocalLLMStrategy over a real MLXLLMLoader that is fed a tiny chat model written into the
 * temporary caches folder. The fixture's run() drives chatStream and blocks on a promise set in
 * onFinished, collecting the pieces, any error text and the thread they arrived on. An echo chat
 * template raises an exception carrying the rendered messages, which lets tests see exactly which
 * system prompt and roles reached the model. Other tests cover chunk order and logging, stop
 * tokens, waiting on another caller's load, keeping private text out of logs, and LLMChatMessage
 * equality, hashing and role parsing.
 */
#include "runtime/languagemodel/LocalLLMStrategy.h"

#include <gmock/gmock.h>
#include <spdlog/spdlog.h>

#include <future>
#include <latch>
#include <thread>
#include <unordered_set>

#include "platform/base/Graphemes.h"
#include "platform/files/AppPaths.h"
#include "runtime/languagemodel/MLXError.h"
#include "runtime/languagemodel/MLXLLMLoader.h"
#include "tests/fixtures/HeldModelLoad.h"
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
  // Every line gets a newline, the blank ones and the closing heading included, so any context is
  // appended directly after the "### Known Information:" line.
  for (const char* line : lines) prompt += std::string(line) + "\n";
  return prompt;
}

// Each call gets a fresh random id, so two messages built here never compare equal even when their
// role and content match.
LLMChatMessage message(LLMChatMessage::MessageRole role, std::string content) {
  return {.id = platform::Uuid::random(), .role = role, .content = std::move(content)};
}

// The template shows what reached it by failing with it.
constexpr const char* kEchoTemplate =
    "{% set ns = namespace(text='') %}{% for m in messages %}{% set ns.text = ns.text + m['role'] + '=' + "
    "m['content'] + ';' %}{% endfor %}{{ raise_exception(ns.text) }}";

class LocalLLMStrategyTest : public ::testing::Test {
 protected:
  // Writes the model where the loader's cache lookup for kModelId will find it, then selects that
  // id. Tests that need a model must call this before run() or chat(); otherwise those calls fail
  // as not configured.
  void writeModel(const testing::TinyChatModelShape& options = {}) {
    const fs::path folder = platform::files::AppPaths::cachesFolder() / "models" / kModelId;
    fs::create_directories(folder);
    testing::writeTinyChatModel(folder, options);
    m_loader.setCurrentModelId(kModelId);
  }

  // Runs the stream to its end; the pieces in order, or the error description. `onPiece` sees
  // each piece's number (from 1) and the stream's stop source, on the generating thread.
  struct Outcome {
    std::vector<std::string> chunks;
    std::string error;
    std::thread::id thread;  // where the pieces and the end came
  };
  Outcome run(const std::vector<LLMChatMessage>& messages, std::string_view context,
              std::function<void(std::size_t, std::stop_source&)> onPiece = {}) {
    // The lambdas below capture these locals by reference. That works only because the wait at the
    // end keeps this frame alive until onFinished has run.
    Outcome outcome;
    std::stop_source stop;
    std::promise<void> ended;
    m_strategy.chatStream(messages, context,
                          {.onPiece =
                               [&](std::string_view piece) {
                                 outcome.chunks.emplace_back(piece);
                                 outcome.thread = std::this_thread::get_id();
                                 // The stop source is handed to the hook so it can cancel
                                 // mid-stream. The number passed is the chunk count after this
                                 // piece was added, so the first piece is 1.
                                 if (onPiece) onPiece(outcome.chunks.size(), stop);
                               },
                           .onFinished =
                               [&](std::exception_ptr error) {
                                 if (error) outcome.error = describe(error);
                                 // When no piece arrived, the thread is taken from onFinished
                                 // instead, so tests still learn where the end was delivered.
                                 if (outcome.thread == std::thread::id())
                                   outcome.thread = std::this_thread::get_id();
                                 // This is set last, after outcome is fully written, so the
                                 // waiting caller reads a complete Outcome.
                                 ended.set_value();
                               }},
                          stop.get_token());
    ended.get_future().wait();
    return outcome;
  }

  // Rethrowing is the only way to reach the exception inside an exception_ptr; its what() text is
  // what the tests compare.
  static std::string describe(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& exception) {
      return exception.what();
    }
  }

  testing::TemporaryAppFolders m_folders;
  testing::LogCapture m_log;
  // A 1 ms poll interval and a single thread keep loader waits short and run generation on one
  // worker.
  MLXLLMLoader m_loader{MLXLLMLoader::Settings{
      .cachesFolder = {}, .pollInterval = std::chrono::milliseconds(1), .threadCount = 1}};
  // Declared after m_loader because it is built with a reference to it, and members are
  // constructed in declaration order.
  LocalLLMStrategy m_strategy{m_loader};
};

TEST_F(LocalLLMStrategyTest, KnowledgeBasePromptIsTheDesignedText) {
  EXPECT_EQ(LocalLLMStrategy::knowledgeBaseSystemPrompt(), designedPrompt());
  // Pins the assembled prompt's length, so a change to any of its lines shows up here too.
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
    std::string context;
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
      // Eight characters as the user sees them: ten UTF-16 units, nine code points.
      {"a context beyond ASCII, its length in characters",
       {message(Role::User, "Q")},
       "Zu\u0308rich \U0001F600",
       "system=" + designedPrompt() + "Zu\u0308rich \U0001F600;user=Q;",
       "chatStream: 2 messages, context length: 8"},
      {"an empty conversation",
       {},
       "",
       "system=You are an intelligent assistant.;",
       "chatStream: 1 messages, context length: 0"},
  };
  // Each case uses the same loader, so the model loads once; the log is cleared so only this
  // case's lines are checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.clear();
    const Outcome outcome = run(c.messages, c.context);
    // The error ends with ": " plus what the template saw. The Tool message arrives as an
    // assistant turn. A single-space context already selects the knowledge-base prompt, with the
    // space appended after it, while an empty context selects the plain prompt.
    EXPECT_TRUE(outcome.error.ends_with(": " + c.reached)) << outcome.error;
    // The logged count includes the prepended system message, so four conversation messages are
    // logged as 5. The context length counts user-visible characters.
    EXPECT_THAT(m_log.messages(kLogger, spdlog::level::info), Contains(c.logged));
  }
}

TEST_F(LocalLLMStrategyTest, FailsTheStreamAndChatWhenNoModelIsConfigured) {
  const char* expected = "Model not configured, please call setCurrentModelId to set model ID first";
  // No writeModel() here, so the loader has no model id to load.
  const Outcome outcome = run({message(LLMChatMessage::MessageRole::User, "hi")}, "");
  EXPECT_EQ(outcome.error, expected);
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err),
              Contains(std::string("chatStream: error - ") + expected));

  // chat() reports the same condition by throwing an MLXError, rather than through a callback.
  try {
    m_strategy.chat({message(LLMChatMessage::MessageRole::User, "hi")}, "");
    ADD_FAILURE() << "chat() did not fail";
  } catch (const MLXError& error) {
    EXPECT_EQ(error.kind(), MLXError::Kind::ModelNotConfigured);
  }
}

TEST_F(LocalLLMStrategyTest, StreamsATinyModelsAnswerInOrderEndToEnd) {
  writeModel();
  const Outcome outcome = run({message(LLMChatMessage::MessageRole::User, "PRIVATE-QUESTION: what is due?")},
                              "PRIVATE-CONTEXT: the invoice");
  // These are ASSERTs, so a failed stream does not go on to the per-chunk checks below.
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  ASSERT_FALSE(outcome.chunks.empty());
  // On the loader's worker: the caller's thread is not held for the answer.
  EXPECT_NE(outcome.thread, std::this_thread::get_id());

  // Every chunk was logged before it was handed on, numbered from 1, with its length.
  std::vector<std::string> expected;
  // Rebuilds the expected log line for each chunk: its number from 1, and its length counted with
  // platform::characterCount rather than in bytes.
  for (std::size_t index = 0; index < outcome.chunks.size(); ++index)
    expected.push_back("chatStream: received chunk #" + std::to_string(index + 1) +
                       ", length: " + std::to_string(platform::characterCount(outcome.chunks[index])));
  std::vector<std::string> logged;
  // Only the chunk lines are compared, in order, so other info lines may sit between them.
  for (const std::string& line : m_log.messages(kLogger, spdlog::level::info))
    if (line.starts_with("chatStream: received chunk")) logged.push_back(line);
  EXPECT_THAT(logged, ElementsAreArray(expected));
  EXPECT_THAT(
      m_log.messages(kLogger, spdlog::level::info),
      Contains("chatStream: stream finished, total chunks: " + std::to_string(outcome.chunks.size())));

  // The whole answer on the calling thread: the same stream, joined, logged alike.
  m_log.clear();
  const std::string answer =
      m_strategy.chat({message(LLMChatMessage::MessageRole::User, "PRIVATE-QUESTION again")}, "");
  EXPECT_FALSE(answer.empty());
  const std::string finishedLine = "Generation finished, total chunks yielded: ";
  std::size_t pieces = 0;
  for (const std::string& line : m_log.messages(kLoaderLogger, spdlog::level::info))
    if (line.starts_with(finishedLine)) pieces = std::stoul(line.substr(finishedLine.size()));
  EXPECT_GT(pieces, 0u);
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::info),
              Contains("chatStream: stream finished, total chunks: " + std::to_string(pieces)));

  // The marker words appear only in the question and the context, so finding them at info level or
  // above would mean message text was logged.
  for (const auto& line : m_log.lines()) {
    if (line.level >= spdlog::level::info) {
      EXPECT_THAT(line.message, Not(HasSubstr("PRIVATE-QUESTION")));
      EXPECT_THAT(line.message, Not(HasSubstr("PRIVATE-CONTEXT")));
    }
  }
}

TEST_F(LocalLLMStrategyTest, AStopEndsTheStreamWithinOneStepAndFreesTheModel) {
  writeModel();
  const Outcome outcome = run({message(LLMChatMessage::MessageRole::User, "hi")}, "",
                              [](std::size_t piece, std::stop_source& stop) {
                                // The stop is requested inside the second piece's callback, on the
                                // generating thread, so generation should end before a third
                                // piece.
                                if (piece == 2) stop.request_stop();
                              });
  EXPECT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_EQ(outcome.chunks.size(), 2u);
  // The generation stopped at the step after the second chunk rather than running to 1024 tokens.
  EXPECT_THAT(m_log.messages(kLoaderLogger, spdlog::level::info),
              Contains("Generation finished, total chunks yielded: 2"));

  // The next answer runs; a stop given to chat() ends it the same way, with what it has.
  std::stop_source stop;
  stop.request_stop();
  // A token that is already stopped gives an empty answer and no error.
  EXPECT_EQ(m_strategy.chat({message(LLMChatMessage::MessageRole::User, "again")}, "", stop.get_token()), "");
  // A second call with no stop shows the earlier stops left the model loaded and usable.
  EXPECT_FALSE(m_strategy.chat({message(LLMChatMessage::MessageRole::User, "again")}, "").empty())
      << "the next answer did not run";
}

TEST_F(LocalLLMStrategyTest, AStoppedChatStopsWaitingForAnotherCallersLoad) {
  writeModel();
  // A load that holds until the test lets it go, started by another caller.
  testing::HeldModelLoad load;
  MLXLLMLoader loader(load.settings());
  loader.setCurrentModelId(kModelId);
  LocalLLMStrategy strategy(loader);
  // This starts the held load as another caller; it keeps loading until finish() is called.
  load.start(loader);
  std::stop_source stop;
  std::future<std::string> answer = std::async(std::launch::async, [&] {
    return strategy.chat({message(LLMChatMessage::MessageRole::User, "hi")}, "", stop.get_token());
  });
  // Asked to stop while it waits: it returns without an answer while the load still runs.
  load.waitForWaiters(1);
  stop.request_stop();
  EXPECT_EQ(answer.get(), "");
  // The stop ended only the waiting call. The other caller's load keeps running, and it completes
  // once finish() releases it.
  EXPECT_TRUE(loader.isLoading());
  load.finish();
  EXPECT_TRUE(loader.isLoaded());
}

TEST(LLMChatMessageTest, ComparesAndHashesAllThreeFields) {
  using Role = LLMChatMessage::MessageRole;
  const platform::Uuid id = platform::Uuid::random();
  const LLMChatMessage a{.id = id, .role = Role::User, .content = "hello"};
  const LLMChatMessage same{.id = id, .role = Role::User, .content = "hello"};
  EXPECT_EQ(a, same);
  EXPECT_EQ(std::hash<LLMChatMessage>{}(a), std::hash<LLMChatMessage>{}(same));
  // Changing any single field (id, role or content) makes the messages unequal.
  EXPECT_NE(a, (LLMChatMessage{.id = platform::Uuid::random(), .role = Role::User, .content = "hello"}));
  EXPECT_NE(a, (LLMChatMessage{.id = id, .role = Role::Assistant, .content = "hello"}));
  EXPECT_NE(a, (LLMChatMessage{.id = id, .role = Role::User, .content = "hello!"}));
  // Equal messages hash alike, so the set keeps only one of them.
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
      // The round trip back to text is checked only for texts that parsed to a role.
      EXPECT_EQ(rawValue(*c.role), c.text);
    }
  }
}

}  // namespace
}  // namespace mindloom
