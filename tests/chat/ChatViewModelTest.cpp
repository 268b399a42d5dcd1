/*
 * Tests ChatViewModel over the shared ChatServices. The knowledge-base registry, chat history and
 * graph stores are real and live in a temporary folder; the keyword model, vector search and
 * streamed answers are scripted. The fixture registers "Cats" and "Dogs" and opens a Screen whose
 * three list models QAbstractItemModelTester checks for as long as it lives. A test asks a
 * question with ask(), then releases the scripted answer through answer() or the ScriptedAnswers
 * calls, running the event loop while it waits. The tests cover status texts and streaming,
 * keyword search and hit ranking, how answers end or fail, stops, several screens on one
 * conversation, loading stored conversations, and failures to store.
 */
#include "chat/ChatViewModel.h"

#include <gmock/gmock.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stop_token>

#include "chat/ChatGeneration.h"
#include "model/ChatMessage.h"
#include "model/ChatSession.h"
#include "platform/desktop/QmlValues.h"
#include "platform/sqlite/Connection.h"
#include "runtime/device/DeviceDetector.h"
#include "runtime/languagemodel/MLXError.h"
#include "tests/chat/ChatTestSupport.h"
#include "tests/fixtures/FakeSystemRoot.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/PermissionChecks.h"
#include "tests/fixtures/SqliteDiskFull.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using platform::desktop::toQUuid;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using Hits = testing::ScriptedVectorSearch::Hits;

// The context the model receives when the search finds no hits, as the keyword and
// deleted-knowledge-base cases expect.
constexpr const char* kNoResultText = "No relevant content found in the knowledge base for the query.";

// `count` hits of the query, each with its own id, scoring from `best` down in steps of 0.01.
Hits hitsFor(const std::string& query, int count, double best) {
  // For example hitsFor("cats", 2, 0.9) gives "cats passage 0" at 0.9 and "cats passage 1" at
  // 0.89. The ids are random on every call, so two calls for the same query give hits that count
  // as distinct.
  Hits hits;
  for (int index = 0; index < count; ++index)
    hits.push_back({Uuid::random(), query + " passage " + std::to_string(index), best - 0.01 * index});
  return hits;
}

// Reads one role from column 0 of every row, in row order, converted to Value.
template <typename Value>
std::vector<Value> column(const QAbstractItemModel& model, int role) {
  std::vector<Value> values;
  for (int row = 0; row < model.rowCount(); ++row)
    values.push_back(model.index(row, 0).data(role).value<Value>());
  return values;
}

// Member order matters: m_services must exist before the two knowledge bases and the screen are
// built from it, and the screen is destroyed first.
class ChatViewModelTest : public ::testing::Test {
 protected:
  ChatViewModelTest() {
    // By default every query gets two hits, at 0.9 and 0.89, so any question with a ticked
    // knowledge base has something to show.
    m_services.vectorSearch().hits = [](const std::string& query, const KnowledgeBaseMetadata&) {
      return hitsFor(query, 2, 0.9);
    };
  }

  // A screen of its own, its lists checked by QAbstractItemModelTester as long as it lives.
  struct Screen {
    // The testers are built after viewModel because members initialize in declaration order, and
    // they are destroyed before it, so they never watch a dead model.
    explicit Screen(testing::ChatServices& services)
        : viewModel(services.registry(), services.chatHistory(), services.pipeline()),
          messagesTester(viewModel.messages(), QAbstractItemModelTester::FailureReportingMode::Fatal),
          knowledgeBasesTester(viewModel.knowledgeBases(),
                               QAbstractItemModelTester::FailureReportingMode::Fatal),
          resultsTester(viewModel.searchResults(), QAbstractItemModelTester::FailureReportingMode::Fatal) {}
    ChatViewModel viewModel;
    QAbstractItemModelTester messagesTester;
    QAbstractItemModelTester knowledgeBasesTester;
    QAbstractItemModelTester resultsTester;
  };

  // sendMessage sends whatever the input holds, so the input is set just before.
  void ask(ChatViewModel& viewModel, const QString& question) {
    viewModel.setInputMessage(question);
    viewModel.sendMessage();
  }
  void ask(const QString& question) { ask(m_screen->viewModel, question); }
  // Loads the stored conversation and waits until its messages have been read.
  void load(ChatViewModel& viewModel, const QUuid& sessionId) {
    viewModel.loadSession(sessionId);
    // qWaitFor runs the event loop until the worker's read has come back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !viewModel.isLoadingSession(); }));
  }
  ChatViewModel& viewModel() { return m_screen->viewModel; }
  std::vector<QString> contents(const ChatViewModel& viewModel) const {
    return column<QString>(*viewModel.messages(), ChatMessageListModel::ContentRole);
  }
  std::vector<QString> contents() const { return contents(m_screen->viewModel); }
  std::vector<QString> roles() const {
    return column<QString>(*m_screen->viewModel.messages(), ChatMessageListModel::RoleRole);
  }
  std::vector<std::string> hitContents() const {
    std::vector<std::string> texts;
    for (const SearchResult& hit : m_screen->viewModel.searchResults()->results())
      texts.push_back(hit.content);
    return texts;
  }
  // The stored conversation's messages as (role, content).
  std::vector<std::pair<std::string, std::string>> stored(const ChatSession* session) const {
    std::vector<std::pair<std::string, std::string>> records;
    for (const ChatMessage* message : session->messages())
      records.emplace_back(message->role(), message->content());
    return records;
  }
  // Waits until the answer of the latest question has been asked for, and answers it.
  void answer(std::size_t request, const std::vector<QString>& chunks) {
    ASSERT_TRUE(m_services.answers().waitForRequests(request));
    for (const QString& chunk : chunks) m_services.answers().chunk(chunk);
    m_services.answers().finish();
  }

  testing::ChatServices m_services;
  KnowledgeBaseMetadata m_cats = m_services.createKnowledgeBase("Cats");
  KnowledgeBaseMetadata m_dogs = m_services.createKnowledgeBase("Dogs");
  // Some tests reset or replace it; either way it goes before m_services, which it refers to.
  std::unique_ptr<Screen> m_screen = std::make_unique<Screen>(m_services);
};

// ---- The chat road

TEST_F(ChatViewModelTest, AKnowledgeBaseQuestionShowsItsStatusesThenStreamsAndStoresTheAnswer) {
  // Two keywords, each searched on its own, so the hits come from both.
  m_services.keywordAnswer = [](const std::string&) { return "cats|sleep"; };
  viewModel().setKnowledgeBaseSelected(toQUuid(m_cats.id), true);
  std::vector<QString> shown;  // the answer bubble's text after each change
  // Records the answer bubble's text on each change, including status texts, which never reach the
  // store.
  QObject::connect(viewModel().messages(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& index) {
    shown.push_back(index.data(ChatMessageListModel::ContentRole).toString());
  });
  // Counts scroll requests, which the test expects once per streamed chunk.
  QSignalSpy scrolls(&viewModel(), &ChatViewModel::scrollTriggerChanged);

  // The surrounding spaces and newline are trimmed from what is shown and stored.
  ask(u"  How do cats sleep?\n"_s);

  // At once: the question and its answer, both stored, the answer empty in the store and
  // showing a status; the input is empty and disabled.
  ASSERT_THAT(contents(), SizeIs(2));
  EXPECT_EQ(contents()[0], u"How do cats sleep?"_s);
  EXPECT_THAT(roles(), ElementsAre(u"user"_s, u"assistant"_s));
  EXPECT_TRUE(viewModel().inputMessage().isEmpty());
  EXPECT_TRUE(viewModel().isGenerating());
  EXPECT_FALSE(viewModel().canSend());
  ChatSession* session = viewModel().currentSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(viewModel().currentSessionId(), toQUuid(session->id()));
  // The title is the question's first twenty characters plus "..."; "How do cats sleep?" has 18,
  // so it is kept whole.
  EXPECT_EQ(session->title(), "How do cats sleep?...");
  EXPECT_THAT(session->selectedKnowledgeBaseIDs(), ElementsAre(m_cats.id));
  EXPECT_THAT(stored(session), ElementsAre(std::pair<std::string, std::string>{"user", "How do cats sleep?"},
                                           std::pair<std::string, std::string>{"assistant", ""}));
  // The shown answer row and the stored assistant record share one id, which is how the streamed
  // text reaches that record.
  EXPECT_EQ(session->messages()[1]->id(), viewModel().messages()->messages()[1].id);

  answer(1, {u"Curled "_s, u"up."_s});

  // Three status texts, then the accumulated text after each chunk, then one more change with the
  // same text when the answer ends.
  EXPECT_THAT(shown, ElementsAre(u"Analyzing question..."_s, u"Searching knowledge base..."_s,
                                 u"Generating answer..."_s, u"Curled "_s, u"Curled up."_s, u"Curled up."_s));
  // Neither the status texts nor the final change scroll; only the chunks do.
  EXPECT_EQ(scrolls.count(), 2);  // one per chunk
  EXPECT_FALSE(viewModel().isGenerating());
  EXPECT_THAT(contents(), ElementsAre(u"How do cats sleep?"_s, u"Curled up."_s));
  EXPECT_THAT(stored(session), ElementsAre(std::pair<std::string, std::string>{"user", "How do cats sleep?"},
                                           std::pair<std::string, std::string>{"assistant", "Curled up."}));
  // The model got the conversation and a context built from the hits of both keywords.
  const auto& request = m_services.answers().requests().at(0);
  ASSERT_THAT(request.messages, SizeIs(1));
  EXPECT_EQ(request.messages[0].role, LLMChatMessage::MessageRole::User);
  EXPECT_EQ(request.messages[0].content, "How do cats sleep?");
  // A similarity of 0.9 is written as 90% in each context entry's header.
  EXPECT_THAT(request.context.toStdString(), StartsWith("[Similarity: 90% | Source: "));
  // Sorted by score: both 0.9 hits come before both 0.89 hits.
  EXPECT_THAT(hitContents(),
              ElementsAre("cats passage 0", "sleep passage 0", "cats passage 1", "sleep passage 1"));

  // The next question carries the conversation so far.
  ask(u"And dogs?"_s);
  answer(2, {u"Also."_s});
  const auto& second = m_services.answers().requests().at(1);
  // User, assistant and user: the earlier turn plus the new question; the new, still empty answer
  // is not sent.
  ASSERT_THAT(second.messages, SizeIs(3));
  EXPECT_EQ(second.messages[1].content, "Curled up.");
  EXPECT_EQ(second.messages[2].content, "And dogs?");
  EXPECT_EQ(session->title(), "How do cats sleep?...");  // set once
}

TEST_F(ChatViewModelTest, EachKeywordIsSearchedAndTheBestTenDistinctHitsGroundTheAnswer) {
  struct Case {
    const char* name;
    std::string keywordText;
    std::vector<std::string> searched;
    std::size_t shownHits;
    QString best;  // the first entry's similarity
  };
  // First case: 15 hits, and the best ten are gamma's five (0.9 to 0.86) and alpha's five (0.8 to
  // 0.76), so the best is 90. Second: alpha's hits are built once in the map, so searching it
  // twice repeats ids, and ten distinct hits remain, the best at 80. Third: only blanks between
  // the bars, so no keyword is searched.
  const Case cases[] = {
      {"three keywords of five distinct hits: the best 10 of 15",
       "alpha|beta|gamma",
       {"alpha", "beta", "gamma"},
       10,
       u"90"_s},
      {"a repeated keyword is searched again, its hits kept once",
       "alpha | beta|alpha",
       {"alpha", "beta", "alpha"},
       10,
       u"80"_s},
      {"no keyword: no search", " | |\t", {}, 0, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh services per case, so the fixture's knowledge bases and default hits play no part.
    testing::ChatServices services;
    const KnowledgeBaseMetadata knowledgeBase = services.createKnowledgeBase("Notes");
    services.keywordAnswer = [&](const std::string&) { return c.keywordText; };
    // Five hits per keyword, the same five for the same keyword; gamma's the best.
    std::map<std::string, Hits> hits = {{"alpha", hitsFor("alpha", 5, 0.8)},
                                        {"beta", hitsFor("beta", 5, 0.7)},
                                        {"gamma", hitsFor("gamma", 5, 0.9)}};
    services.vectorSearch().hits = [&](const std::string& query, const KnowledgeBaseMetadata&) {
      // at() throws for a query missing from the map, so a search for anything but these three
      // keywords fails.
      return hits.at(query);
    };
    Screen screen(services);
    screen.viewModel.setKnowledgeBaseSelected(toQUuid(knowledgeBase.id), true);
    ask(screen.viewModel, u"question"_s);
    ASSERT_TRUE(services.answers().waitForRequests(1));

    EXPECT_THAT(services.vectorSearch().queries(), ElementsAreArray(c.searched));
    for (const auto& call : services.vectorSearch().calls()) EXPECT_EQ(call.numResults, 15);  // topK 5
    const auto& results = screen.viewModel.searchResults()->results();
    EXPECT_THAT(results, SizeIs(c.shownHits));
    EXPECT_TRUE(std::is_sorted(
        results.begin(), results.end(),
        [](const SearchResult& a, const SearchResult& b) { return a.similarity > b.similarity; }));
    // Equal sizes show that the repeated keyword's hits appear only once.
    std::set<Uuid> distinct;
    for (const SearchResult& result : results) distinct.insert(result.id);
    EXPECT_EQ(distinct.size(), results.size());
    const QString context = services.answers().requests()[0].context;
    if (c.shownHits == 0) {
      EXPECT_EQ(context, kNoResultText);
    } else {
      // One "[Similarity: " header per shown hit, so the model's context holds exactly the hits
      // the side panel shows.
      EXPECT_EQ(context.count(u"[Similarity: "_s), static_cast<qsizetype>(c.shownHits));
      EXPECT_TRUE(context.startsWith(u"[Similarity: "_s + c.best + u"% | Source: Unknown]\n"_s));
    }
    // Ends the open stream so the screen is idle before this case's services are destroyed.
    services.answers().finish();
  }
}

TEST_F(ChatViewModelTest, TheEndOfAnAnswerIsShownAndStored) {
  // InStream fails after the chunks arrive; BeforeStream fails with no chunk; InKeywords throws
  // from the keyword model, so no answer is ever requested.
  enum class Failure { None, InStream, BeforeStream, InKeywords };
  struct Case {
    const char* name;
    std::vector<QString> chunks;
    Failure failure;
    std::function<std::exception_ptr()> error;
    QString text;
    std::optional<QString> errorMessage;
    bool modelNotReadyAlert;
  };
  // Factories, so each case makes its own exception_ptr; none returns a null one, which finishes
  // the stream normally.
  const auto none = [] { return std::exception_ptr(); };
  const auto inference = [] { return std::make_exception_ptr(MLXError::inferenceError("out of memory")); };
  const auto notConfigured = [] { return std::make_exception_ptr(MLXError::modelNotConfigured()); };
  const auto notLoaded = [] { return std::make_exception_ptr(MLXError::modelNotLoaded()); };
  const QString notReady =
      u"The model is not ready. Please go to Settings > Local LLM to download the required models."_s;
  // An answer with no chunk gets a placeholder text. A stream error shows "Generation failed: "
  // plus the message in the bubble and the message alone as the error. A missing or unloaded
  // model, for the answer or for the keywords, shows the not-ready text and raises the alert with
  // no error message.
  const Case cases[] = {
      {"an answer", {u"Yes"_s}, Failure::None, none, u"Yes"_s, std::nullopt, false},
      {"no chunk at all",
       {},
       Failure::None,
       none,
       u"No content returned, please retry or switch model."_s,
       std::nullopt,
       false},
      {"an error after two chunks",
       {u"Par"_s, u"tial"_s},
       Failure::InStream,
       inference,
       u"Generation failed: Inference error: out of memory"_s,
       u"Inference error: out of memory"_s,
       false},
      {"a model that is not configured",
       {},
       Failure::BeforeStream,
       notConfigured,
       notReady,
       std::nullopt,
       true},
      {"a model that is not loaded", {}, Failure::BeforeStream, notLoaded, notReady, std::nullopt, true},
      {"no model for the keywords", {}, Failure::InKeywords, notConfigured, notReady, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChatServices services;
    const KnowledgeBaseMetadata knowledgeBase = services.createKnowledgeBase("Notes");
    services.vectorSearch().hits = [](const std::string& query, const KnowledgeBaseMetadata&) {
      return hitsFor(query, 3, 0.9);
    };
    if (c.failure == Failure::InKeywords)
      services.keywordAnswer = [&](const std::string&) -> std::string { std::rethrow_exception(c.error()); };
    Screen screen(services);
    ChatViewModel& chat = screen.viewModel;
    chat.setKnowledgeBaseSelected(toQUuid(knowledgeBase.id), true);
    ask(chat, u"question"_s);
    // A keyword failure means no answer request comes, so there is nothing to wait for or end.
    if (c.failure != Failure::InKeywords) {
      ASSERT_TRUE(services.answers().waitForRequests(1));
      EXPECT_THAT(chat.searchResults()->results(), SizeIs(3));
      for (const QString& chunk : c.chunks) services.answers().chunk(chunk);
      services.answers().end(c.error());
    }
    // Waits for the end however it came, from the stream or from the keyword step.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chat.isGenerating(); }));

    EXPECT_EQ(contents(chat).back(), c.text);
    // The stored record holds the same final text as the bubble, including the failure and
    // placeholder texts.
    EXPECT_EQ(chat.currentSession()->messages().back()->contentText(), c.text);
    EXPECT_EQ(chat.hasErrorMessage(), c.errorMessage.has_value());
    EXPECT_EQ(chat.errorMessage(), c.errorMessage.value_or(QString()));
    EXPECT_EQ(chat.showModelNotDownloadedAlert(), c.modelNotReadyAlert);
    // A failed answer takes its hits from the side panel.
    EXPECT_EQ(chat.searchResults()->rowCount(), c.failure == Failure::None ? 3 : 0);
  }
}

TEST_F(ChatViewModelTest, WithoutATickedKnowledgeBaseTheModelAnswersDirectly) {
  m_services.keywordAnswer = [](const std::string&) { return "cats"; };
  viewModel().setKnowledgeBaseSelected(toQUuid(m_cats.id), true);
  ask(u"first"_s);
  answer(1, {u"one"_s});
  // The first question's two hits, kept to show that a direct answer leaves them alone.
  ASSERT_THAT(viewModel().searchResults()->results(), SizeIs(2));
  // With no knowledge base ticked, the next question skips the keyword and search steps.
  viewModel().setKnowledgeBaseSelected(toQUuid(m_cats.id), false);
  std::vector<QString> shown;
  QObject::connect(viewModel().messages(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& index) {
    shown.push_back(index.data(ChatMessageListModel::ContentRole).toString());
  });

  ask(u"second"_s);
  answer(2, {u"two"_s});

  EXPECT_EQ(m_services.keywordRequestCount(), 1u);  // the first question's only
  EXPECT_THAT(m_services.vectorSearch().calls(), SizeIs(1));
  // An empty context, not kNoResultText: nothing was searched.
  EXPECT_EQ(m_services.answers().requests()[1].context, QString());
  EXPECT_THAT(shown, ElementsAre(u"two"_s, u"two"_s));             // no status texts
  EXPECT_THAT(viewModel().searchResults()->results(), SizeIs(2));  // the first question's hits stay
}

// A knowledge base deleted while it was ticked made every later question fail with "No
// knowledge base selected", however many others were ticked with it. And once every ticked one
// was deleted, the question was answered without them, as if none were ticked: the user never
// learnt that the answer was not grounded in what they had chosen. The ticks decide the mode;
// the search tool then says that nothing is left to search.
TEST_F(ChatViewModelTest, TheTickedKnowledgeBasesDecideTheModeOnceSomeAreDeleted) {
  // The pipeline's own status texts, so the cases match whatever wording it uses.
  const QString analyzing = QString::fromUtf8(ChatGeneration::kAnalyzingStatus);
  const QString searching = QString::fromUtf8(ChatGeneration::kSearchingStatus);
  const QString generating = QString::fromUtf8(ChatGeneration::kGeneratingStatus);
  struct Case {
    const char* name;
    std::vector<std::string> ticked;  // of "Cats" and "Dogs"
    std::vector<std::string> deleted;
    std::string keywordText;
    std::vector<std::string> searched;
    std::optional<QString> context;  // what the model is asked with; none: not asked
    std::vector<QString> shown;      // the answer bubble's texts in turn
    std::optional<QString> errorMessage;
    std::vector<std::string> hitsFrom;  // the side panel's hits afterwards, by knowledge base
  };
  // One deleted among two ticked still searches the other. If every ticked one is gone and
  // keywords remain, the search tool fails before the model is asked. If no keyword remains,
  // nothing is searched and the model is asked with kNoResultText.
  const Case cases[] = {
      {"none ticked: direct, the earlier hits stay",
       {},
       {},
       "cats",
       {},
       QString(),
       {u"answer"_s},
       std::nullopt,
       {"Birds"}},
      {"two ticked, one deleted: the other is searched",
       {"Cats", "Dogs"},
       {"Cats"},
       "cats",
       {"Dogs"},
       u"[Similarity: 90% | Source: Unknown]\nDogs passage"_s,
       {analyzing, searching, generating, u"answer"_s},
       std::nullopt,
       {"Dogs"}},
      {"the only ticked one deleted: the search tool's failure",
       {"Cats"},
       {"Cats"},
       "cats",
       {},
       std::nullopt,
       {analyzing, searching, u"Generation failed: No knowledge base selected"_s},
       u"No knowledge base selected"_s,
       {}},
      {"both ticked ones deleted: the search tool's failure",
       {"Cats", "Dogs"},
       {"Cats", "Dogs"},
       "cats|dogs",
       {},
       std::nullopt,
       {analyzing, searching, u"Generation failed: No knowledge base selected"_s},
       u"No knowledge base selected"_s,
       {}},
      {"the only ticked one deleted and no keyword: nothing to search, no failure",
       {"Cats"},
       {"Cats"},
       " | ",
       {},
       QString::fromUtf8(kNoResultText),
       {analyzing, searching, generating, u"answer"_s},
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChatServices services;
    // "Birds" is only for the earlier question, whose hit fills the side panel beforehand.
    std::map<std::string, KnowledgeBaseMetadata> knowledgeBases;
    for (const char* name : {"Birds", "Cats", "Dogs"})
      knowledgeBases[name] = services.createKnowledgeBase(name);
    // Maps a search call's knowledge-base id back to its name; "?" would flag an id this case
    // never registered.
    const auto nameOf = [&](const Uuid& id) {
      for (const auto& [name, knowledgeBase] : knowledgeBases)
        if (knowledgeBase.id == id) return name;
      return std::string("?");
    };
    // One hit per search, named after its knowledge base, so the side panel's sources show where
    // hits came from.
    services.vectorSearch().hits = [](const std::string&, const KnowledgeBaseMetadata& knowledgeBase) {
      return Hits{{Uuid::random(), knowledgeBase.name + " passage", 0.9}};
    };
    std::vector<QString> shown;  // outlives the screen, which reports into it
    Screen screen(services);
    ChatViewModel& chat = screen.viewModel;

    // The side panel shows the hit of an earlier question.
    chat.setKnowledgeBaseSelected(toQUuid(knowledgeBases.at("Birds").id), true);
    // Answered from Birds and unticked again, so only the case's ticks apply to the next question.
    ask(chat, u"earlier"_s);
    ASSERT_TRUE(services.answers().waitForRequests(1));
    services.answers().finish();
    chat.setKnowledgeBaseSelected(toQUuid(knowledgeBases.at("Birds").id), false);

    for (const std::string& name : c.ticked)
      chat.setKnowledgeBaseSelected(toQUuid(knowledgeBases.at(name).id), true);
    for (const std::string& name : c.deleted) services.deleteKnowledgeBase(knowledgeBases.at(name));
    // Deleted knowledge bases leave the list at once.
    EXPECT_EQ(chat.knowledgeBases()->rowCount(), static_cast<int>(3 - c.deleted.size()));
    EXPECT_THAT(chat.selectedKnowledgeBaseIds(), SizeIs(c.ticked.size()));  // deleted ones too
    // Set only now, so the earlier question used the default keyword.
    services.keywordAnswer = [&](const std::string&) { return c.keywordText; };
    // Only searches made after this point count toward the case's expectations.
    const std::size_t earlierSearches = services.vectorSearch().calls().size();
    // Rows 0 and 1 are the earlier question and answer, row 2 the new question, row 3 its answer.
    constexpr int kAnswerRow = 3;
    QObject::connect(chat.messages(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& index) {
      if (index.row() != kAnswerRow) return;
      const QString text = index.data(ChatMessageListModel::ContentRole).toString();
      // Repeats of the same text are dropped, so the final change that repeats the last chunk adds
      // nothing.
      if (shown.empty() || shown.back() != text) shown.push_back(text);
    });

    ask(chat, u"question"_s);
    // The model is asked, or the question fails before it is.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !chat.isGenerating() || services.answers().requests().size() == 2; }));
    const bool asked = services.answers().requests().size() == 2;
    EXPECT_EQ(asked, c.context.has_value());
    if (asked) {
      // value_or only guards the comparison; whenever the model is asked, the case has a context.
      EXPECT_EQ(services.answers().requests()[1].context, c.context.value_or(u"(not asked)"_s));
      services.answers().chunk(u"answer"_s);
      services.answers().finish();
    }
    EXPECT_FALSE(chat.isGenerating());

    std::vector<std::string> searched;
    const auto calls = services.vectorSearch().calls();
    // Skips the earlier question's searches by starting from the count taken before.
    for (std::size_t call = earlierSearches; call < calls.size(); ++call)
      searched.push_back(nameOf(calls[call].knowledgeBaseId));
    EXPECT_THAT(searched, ElementsAreArray(c.searched));
    EXPECT_THAT(shown, ElementsAreArray(c.shown));
    EXPECT_EQ(contents(chat).back(), c.shown.back());
    EXPECT_EQ(chat.currentSession()->messages().back()->contentText(), c.shown.back());
    EXPECT_EQ(chat.hasErrorMessage(), c.errorMessage.has_value());
    EXPECT_EQ(chat.errorMessage(), c.errorMessage.value_or(QString()));
    EXPECT_FALSE(chat.showModelNotDownloadedAlert());
    std::vector<std::string> hitsFrom;
    // The side panel names each hit's source knowledge base; the failure cases expect it emptied.
    for (const SearchResult& hit : chat.searchResults()->results()) hitsFrom.push_back(hit.source.name);
    EXPECT_THAT(hitsFrom, ElementsAreArray(c.hitsFrom));
  }
}

// Nothing stopped a question sent while an answer streamed: two answers then wrote into one
// conversation.
TEST_F(ChatViewModelTest, ASecondQuestionWhileAnAnswerIsGeneratedIsRefused) {
  ask(u"first"_s);
  ASSERT_TRUE(m_services.answers().waitForRequests(1));
  m_services.answers().chunk(u"Streaming"_s);
  // Refused while the first answer streams: nothing is stored, shown or requested.
  ask(u"second"_s);

  EXPECT_EQ(viewModel().inputMessage(), u"second"_s);  // kept, to be sent later
  EXPECT_THAT(contents(), ElementsAre(u"first"_s, u"Streaming"_s));
  EXPECT_THAT(viewModel().currentSession()->messages(), SizeIs(2));
  EXPECT_THAT(m_services.answers().requests(), SizeIs(1));

  m_services.answers().finish();
  EXPECT_TRUE(viewModel().canSend());
  // Sends the kept input without setting it again.
  viewModel().sendMessage();
  // The second question's answer row is shown empty at once, awaiting its first chunk.
  EXPECT_THAT(contents(), ElementsAre(u"first"_s, u"Streaming"_s, u"second"_s, QString()));
}

TEST_F(ChatViewModelTest, AnotherScreenOfTheConversationFollowsItsAnswerAndCannotSend) {
  ask(u"first"_s);
  ASSERT_TRUE(m_services.answers().waitForRequests(1));
  m_services.answers().chunk(u"Half"_s);
  // The conversation opened from the list of stored chats: a fresh screen.
  Screen other(m_services);
  // The second screen reads the conversation while its answer is still streaming.
  load(other.viewModel, viewModel().currentSessionId());
  EXPECT_THAT(contents(other.viewModel), ElementsAre(u"first"_s, u"Half"_s));
  // The other screen shows the running answer and is busy, so it refuses to send too.
  EXPECT_TRUE(other.viewModel.isGenerating());
  ask(other.viewModel, u"meanwhile"_s);
  EXPECT_THAT(contents(other.viewModel), SizeIs(2));
  EXPECT_THAT(m_services.answers().requests(), SizeIs(1));

  m_services.answers().chunk(u" done"_s);
  m_services.answers().finish();
  // Both screens follow the same streaming answer to its end.
  EXPECT_THAT(contents(other.viewModel), ElementsAre(u"first"_s, u"Half done"_s));
  EXPECT_THAT(contents(), ElementsAre(u"first"_s, u"Half done"_s));
  EXPECT_FALSE(other.viewModel.isGenerating());
  // The "meanwhile" the other screen refused stays in its input and is sent now: a question and
  // its answer row, four rows in all.
  other.viewModel.sendMessage();
  EXPECT_THAT(contents(other.viewModel), SizeIs(4));
}

TEST_F(ChatViewModelTest, AnAnswerRunsOnIntoItsConversationWhenTheScreenGoesOrShowsAnother) {
  ask(u"first"_s);
  ASSERT_TRUE(m_services.answers().waitForRequests(1));
  ChatSession* first = viewModel().currentSession();
  m_services.answers().chunk(u"Half"_s);

  // Another conversation in the same screen: the screen stays busy, the answer goes on.
  viewModel().loadSession(QUuid());
  EXPECT_THAT(contents(), IsEmpty());
  // The screen stays busy while its earlier answer runs, so it cannot send from the new chat.
  EXPECT_TRUE(viewModel().isGenerating());
  // The first conversation again: its answer shows where it is and goes on streaming into it.
  load(viewModel(), toQUuid(first->id()));
  EXPECT_THAT(contents(), ElementsAre(u"first"_s, u"Half"_s));
  m_services.answers().chunk(u" more"_s);
  EXPECT_THAT(contents(), ElementsAre(u"first"_s, u"Half more"_s));

  // The screen goes: the answer still ends in its stored record.
  m_screen.reset();
  m_services.answers().chunk(u" and the end"_s);
  m_services.answers().finish();
  // The session belongs to the chat history, not the screen, so the pointer still holds after the
  // screen is gone.
  EXPECT_EQ(first->messages().back()->content(), "Half more and the end");
  // Reading the file again shows that the ending was stored, not only held in memory.
  m_services.reopenChatHistory();
  EXPECT_EQ(m_services.chatHistory().sessions().front()->messages().back()->content(),
            "Half more and the end");
}

// Nothing stopped an answer: deleting its conversation or quitting left the model generating
// up to its token limit, and a keyword request went on to search and answer.
TEST_F(ChatViewModelTest, DeletingTheConversationOrQuittingStopsTheModelAtEveryStage) {
  // Where the stop lands: in the keyword model, in the vector search, after the answer is
  // requested but before a chunk, or mid-answer.
  enum class Stage { Keywords, Search, AnswerBeforeItsFirstChunk, Answer };
  enum class Trigger { DeleteConversation, Quit };
  struct Case {
    const char* name;
    Stage stage;
    Trigger trigger;
    QString kept;                   // shown and stored, when the conversation is still there
    bool failsOnceStopped = false;  // the stopped keyword model throws instead of returning
  };
  // Stopped before its first chunk, the answer is stored as it streamed: empty, as one cut off by
  // a quit comes back, and not as the model's failure to answer.
  const QString empty;
  // The delete cases leave kept null; it is checked only after a quit, when the conversation is
  // still there.
  const Case cases[] = {
      {"keywords, conversation deleted", Stage::Keywords, Trigger::DeleteConversation, QString()},
      {"keywords, quit", Stage::Keywords, Trigger::Quit, empty},
      {"keywords failing once stopped, quit", Stage::Keywords, Trigger::Quit, empty, true},
      {"search, conversation deleted", Stage::Search, Trigger::DeleteConversation, QString()},
      {"search, quit", Stage::Search, Trigger::Quit, empty},
      {"answer, conversation deleted", Stage::Answer, Trigger::DeleteConversation, QString()},
      {"answer before its first chunk, quit", Stage::AnswerBeforeItsFirstChunk, Trigger::Quit, empty},
      {"answer, quit", Stage::Answer, Trigger::Quit, u"Half an answer"_s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChatServices services;
    const KnowledgeBaseMetadata knowledgeBase = services.createKnowledgeBase("Notes");
    // Opened by the held keyword model, so the test knows the keyword step has begun.
    std::latch keywordsEntered(1);
    std::atomic<bool> keywordModelStopped = false;
    if (c.stage == Stage::Keywords)
      services.holdKeywordModel = [&](std::stop_token stop) {
        keywordsEntered.count_down();
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        stopped.wait(lock, stop, [] { return false; });
        // Records whether the wait ended because the stop was requested.
        keywordModelStopped = stop.stop_requested();
        if (c.failsOnceStopped) throw MLXError::inferenceError("stopped");
      };
    // Holds the search in the Search stage until the stop is given, then releases it.
    std::latch searchEntered(1);
    std::latch searchReleased(1);
    services.vectorSearch().hits = [&](const std::string& query, const KnowledgeBaseMetadata&) {
      if (c.stage == Stage::Search) {
        searchEntered.count_down();
        searchReleased.wait();
      }
      return hitsFor(query, 2, 0.9);
    };
    Screen screen(services);
    ChatViewModel& chat = screen.viewModel;
    chat.setKnowledgeBaseSelected(toQUuid(knowledgeBase.id), true);
    ask(chat, u"question"_s);
    // Taken before a delete can remove the session from the chat history.
    ChatSession* session = chat.currentSession();
    switch (c.stage) {
      case Stage::Keywords:
        ASSERT_TRUE(QTest::qWaitFor([&] { return keywordsEntered.try_wait(); }));
        break;
      case Stage::Search:
        ASSERT_TRUE(QTest::qWaitFor([&] { return searchEntered.try_wait(); }));
        break;
      case Stage::AnswerBeforeItsFirstChunk:
        ASSERT_TRUE(services.answers().waitForRequests(1));
        break;
      case Stage::Answer:
        ASSERT_TRUE(services.answers().waitForRequests(1));
        // Two chunks, so a quit keeps "Half an answer".
        services.answers().chunk(u"Half "_s);
        services.answers().chunk(u"an answer"_s);
        break;
    }

    // Removing the conversation or stopping every generation must each stop the work at whatever
    // stage it is in.
    if (c.trigger == Trigger::DeleteConversation)
      services.chatHistory().remove(session);
    else
      services.pipeline().stopAll();
    // Always released, so a search held in the Search stage ends, and no worker stays blocked in
    // the other stages.
    searchReleased.count_down();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chat.isGenerating(); }));

    // Only the Keywords stage installs the hold, so only there can the keyword model see the stop.
    EXPECT_EQ(keywordModelStopped, c.stage == Stage::Keywords);
    // A stop is no failure, also when the stopped work ends with an error.
    EXPECT_FALSE(chat.hasErrorMessage());
    if (c.stage == Stage::Keywords) {
      // Stopped keyword work never goes on to search.
      EXPECT_THAT(services.vectorSearch().calls(), IsEmpty());
    }
    if (c.stage == Stage::Answer || c.stage == Stage::AnswerBeforeItsFirstChunk) {
      // The answer's own stop token was requested, so the model is told to stop generating.
      EXPECT_TRUE(services.answers().requests()[0].stop.stop_requested());
    } else {
      EXPECT_THAT(services.answers().requests(), IsEmpty());
    }
    // The pipeline no longer tracks a generation for this conversation.
    EXPECT_EQ(services.pipeline().runningGeneration(session), nullptr);
    if (c.trigger == Trigger::DeleteConversation) {
      EXPECT_THAT(services.chatHistory().sessions(), IsEmpty());
    } else {
      EXPECT_EQ(contents(chat).back(), c.kept);
      // Reopened from the file, the conversation shows the same last text that was on screen when
      // it stopped.
      services.reopenChatHistory();
      ASSERT_THAT(services.chatHistory().sessions(), SizeIs(1));
      EXPECT_EQ(services.chatHistory().sessions().front()->messages().back()->contentText(), c.kept);
    }
  }
}

TEST_F(ChatViewModelTest, AReasoningBlockIsThinkingOnlyUntilTheAnswerEnds) {
  // Reads the header text of the answer row's first segment, or an empty string when it has no
  // segments.
  const auto header = [&] {
    auto* segments = viewModel()
                         .messages()
                         ->index(1)
                         .data(ChatMessageListModel::SegmentsRole)
                         .value<MessageSegmentListModel*>();
    return segments && segments->rowCount() > 0
               ? segments->index(0).data(MessageSegmentListModel::HeaderTextRole).toString()
               : QString();
  };
  ask(u"question"_s);
  ASSERT_TRUE(m_services.answers().waitForRequests(1));
  // A reasoning block opened and not closed while the stream runs.
  m_services.answers().chunk(u"<think>Weighing it up"_s);
  // Shown as thinking while the answer streams.
  EXPECT_EQ(header(), u"Thinking..."_s);
  m_services.answers().finish();
  // Once the answer ends, the same block is labelled as reasoning.
  EXPECT_EQ(header(), u"Reasoning"_s);
  // The same when the conversation is opened again.
  load(viewModel(), viewModel().currentSessionId());
  EXPECT_EQ(header(), u"Reasoning"_s);
}

TEST_F(ChatViewModelTest, TheTitleIsTheQuestionsFirstTwentyCharacters) {
  // "What is the capital " keeps its trailing space as its twentieth character. The third title
  // counts what a reader sees: the family emoji, the flag, and the e with its combining accent are
  // one character each, so the cut falls after "hiv".
  const std::pair<std::string, std::string> cases[] = {
      {"Hello", "Hello..."},
      {"What is the capital of France?", "What is the capital ..."},
      {"Ça va? 👨‍👩‍👧‍👦 🇫🇷 e\u0301t\u00e9 d\u2019hiver, bien s\u00fbr!",
       "Ça va? 👨‍👩‍👧‍👦 🇫🇷 e\u0301t\u00e9 d\u2019hiv..."},
  };
  for (const auto& [question, title] : cases) {
    SCOPED_TRACE(question);
    EXPECT_EQ(ChatViewModel::conversationTitle(question), title);
  }
}

// ---- Stored conversations

// The main thread read a stored conversation's messages from the file as it was opened, so a
// long history held up the frame: they are now read on a worker, and the screen shows what it
// showed until they are there.
TEST_F(ChatViewModelTest, ALoadedConversationIsReadOffTheMainThreadAndShowsItsMessagesInOrder) {
  // A stored conversation with Dogs ticked, to check that loading restores its ticks.
  auto session = std::make_unique<ChatSession>(Uuid::random(), "Stored...", std::vector<Uuid>{m_dogs.id});
  const Timestamp start = currentTimestamp();
  const std::pair<const char*, const char*> turns[] = {
      {"user", "question"}, {"assistant", "answer"}, {"tool", "tool output"}, {"system", "odd role"}};
  // Each message's time rises with its index, so loading must order them by time, not by
  // insertion.
  for (int index = 3; index >= 0; --index) {  // added newest first
    auto message = std::make_unique<ChatMessage>(Uuid::random(), turns[index].first, turns[index].second);
    message->setCreatedAt(start + std::chrono::seconds(index));
    session->addMessage(std::move(message));
  }
  // Stored and then reopened, so loading reads from the file and not from the objects just built.
  const Uuid storedId = m_services.chatHistory().insert(std::move(session))->id();
  m_services.reopenChatHistory();
  m_screen = std::make_unique<Screen>(m_services);
  const std::vector<SearchResult> hits = m_screen->viewModel.searchResults()->results();

  viewModel().loadSession(toQUuid(storedId));
  // Still reading: the screen keeps what it had, which is nothing here.
  EXPECT_TRUE(viewModel().isLoadingSession());
  EXPECT_THAT(contents(), IsEmpty());
  EXPECT_TRUE(viewModel().currentSessionId().isNull());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !viewModel().isLoadingSession(); }));

  EXPECT_THAT(contents(), ElementsAre(u"question"_s, u"answer"_s, u"tool output"_s, u"odd role"_s));
  // The "system" record shows with the user role.
  EXPECT_THAT(roles(), ElementsAre(u"user"_s, u"assistant"_s, u"tool"_s, u"user"_s));
  EXPECT_THAT(viewModel().selectedKnowledgeBaseIds(), ElementsAre(m_dogs.id));
  // Cats is unticked and Dogs ticked, in registration order.
  EXPECT_THAT(column<bool>(*viewModel().knowledgeBases(), KnowledgeBaseSelectionModel::IsSelectedRole),
              ElementsAre(false, true));
  EXPECT_FALSE(viewModel().hasErrorMessage());

  // An unknown id changes nothing; none is a new chat.
  viewModel().loadSession(QUuid::createUuid());
  // The four messages stay on screen.
  EXPECT_THAT(contents(), SizeIs(4));
  viewModel().loadSession(QUuid());
  EXPECT_THAT(contents(), IsEmpty());
  EXPECT_THAT(viewModel().selectedKnowledgeBaseIds(), IsEmpty());
  EXPECT_TRUE(viewModel().currentSessionId().isNull());

  // A new chat asked for while a conversation is read goes before it.
  m_screen = std::make_unique<Screen>(m_services);
  ask(u"new question"_s);
  answer(1, {u"new answer"_s});
  const QUuid shown = viewModel().currentSessionId();
  // A read of the stored conversation is started and then overtaken by a new chat. The screen ends
  // on the conversation loaded last, and the stale read does not replace it.
  viewModel().loadSession(toQUuid(storedId));
  viewModel().loadSession(QUuid());
  load(viewModel(), shown);
  EXPECT_THAT(contents(), ElementsAre(u"new question"_s, u"new answer"_s));
  EXPECT_EQ(viewModel().currentSessionId(), shown);
}

// A conversation whose messages could not be read showed as empty, and as read: opening it
// again showed it empty still, and the next question was stored after an empty history.
TEST_F(ChatViewModelTest, AConversationThatCannotBeReadSaysSoAndIsReadAgainNextTime) {
  auto stored = std::make_unique<ChatSession>(Uuid::random(), "Stored...", std::vector<Uuid>{m_dogs.id});
  stored->addMessage(std::make_unique<ChatMessage>(Uuid::random(), "user", "question"));
  const Uuid storedId = m_services.chatHistory().insert(std::move(stored))->id();
  m_services.reopenChatHistory();
  m_screen = std::make_unique<Screen>(m_services);
  ask(u"shown before"_s);
  answer(1, {u"its answer"_s});
  const QUuid shownId = viewModel().currentSessionId();
  // Another program holds the messages' table away while the conversation is opened.
  platform::sqlite::Connection(m_services.historyFile())
      .execute("ALTER TABLE chatMessage RENAME TO chatMessageAside");

  ::testing::internal::CaptureStdout();
  load(viewModel(), toQUuid(storedId));
  const std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_THAT(console, StartsWith("Failed to fetch session: "));
  EXPECT_THAT(console, HasSubstr("chatMessage"));
  EXPECT_TRUE(viewModel().hasErrorMessage());
  EXPECT_EQ(viewModel().errorMessage(), u"Failed to load session"_s);
  EXPECT_EQ(viewModel().currentSessionId(), shownId);  // the screen keeps what it showed
  EXPECT_THAT(contents(), ElementsAre(u"shown before"_s, u"its answer"_s));
  // The stored conversation's Dogs tick is not applied, because its read failed.
  EXPECT_THAT(viewModel().selectedKnowledgeBaseIds(), IsEmpty());

  platform::sqlite::Connection(m_services.historyFile())
      .execute("ALTER TABLE chatMessageAside RENAME TO chatMessage");
  // Clears the earlier error, so the checks after the next load see only that load's outcome.
  viewModel().dismissError();
  // The conversation is read from the file again, not remembered as empty.
  load(viewModel(), toQUuid(storedId));
  EXPECT_THAT(contents(), ElementsAre(u"question"_s));
  EXPECT_EQ(viewModel().currentSessionId(), toQUuid(storedId));
  EXPECT_THAT(viewModel().selectedKnowledgeBaseIds(), ElementsAre(m_dogs.id));
  EXPECT_FALSE(viewModel().hasErrorMessage());
}

TEST_F(ChatViewModelTest, LoadingLeavesOutKnowledgeBasesDeletedSinceAndSaysHowMany) {
  const Uuid goneOne = Uuid::random();
  const Uuid goneTwo = Uuid::random();
  struct Case {
    const char* name;
    std::vector<Uuid> saved;
    std::vector<Uuid> ticked;
    std::optional<QString> error;
  };
  // Two of three ids are gone, so two are reported. A registered id saved twice is ticked once,
  // with no error. When every id is gone, none is ticked and one is reported.
  const Case cases[] = {
      {"two of three deleted",
       {m_cats.id, goneOne, goneTwo},
       {m_cats.id},
       u"2 knowledge base(s) have become invalid (deleted)"_s},
      {"a registered one saved twice", {m_dogs.id, m_dogs.id}, {m_dogs.id}, std::nullopt},
      {"all deleted", {goneOne}, {}, u"1 knowledge base(s) have become invalid (deleted)"_s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatSession* session =
        m_services.chatHistory().insert(std::make_unique<ChatSession>(Uuid::random(), "Stored...", c.saved));
    // Every case reuses the same screen, so the previous case's error is cleared first.
    viewModel().dismissError();
    load(viewModel(), toQUuid(session->id()));
    EXPECT_THAT(viewModel().selectedKnowledgeBaseIds(), ElementsAreArray(c.ticked));
    EXPECT_EQ(viewModel().hasErrorMessage(), c.error.has_value());
    EXPECT_EQ(viewModel().errorMessage(), c.error.value_or(QString()));
    EXPECT_EQ(session->selectedKnowledgeBaseIDs(), c.saved);  // until the next write
  }
}

TEST_F(ChatViewModelTest, TheTickedKnowledgeBasesAreStoredWithTheConversation) {
  // A new chat stores nothing before its first question, which stores the ticked ones.
  viewModel().setKnowledgeBaseSelected(toQUuid(m_dogs.id), true);
  // Ticking in a new chat stores nothing until its first question.
  EXPECT_THAT(m_services.chatHistory().sessions(), IsEmpty());
  EXPECT_THAT(column<bool>(*viewModel().knowledgeBases(), KnowledgeBaseSelectionModel::IsSelectedRole),
              ElementsAre(false, true));
  ask(u"question"_s);
  answer(1, {u"answer"_s});
  ChatSession* session = viewModel().currentSession();
  EXPECT_THAT(session->selectedKnowledgeBaseIDs(), ElementsAre(m_dogs.id));

  // In a stored conversation a checkbox stores the selection at once, and not its date.
  const Timestamp updated = session->updatedAt();
  const Uuid sessionId = session->id();
  viewModel().setKnowledgeBaseSelected(toQUuid(m_cats.id), true);
  // Each checkbox change in a stored conversation is written at once, so the reopened file shows
  // Cats only.
  viewModel().setKnowledgeBaseSelected(toQUuid(m_dogs.id), false);
  m_services.reopenChatHistory();
  ChatSession* reopened = m_services.chatHistory().session(sessionId);
  ASSERT_NE(reopened, nullptr);
  EXPECT_THAT(reopened->selectedKnowledgeBaseIDs(), ElementsAre(m_cats.id));
  // Writing the selection leaves the conversation's updated time as it was.
  EXPECT_EQ(reopened->updatedAt(), updated);
}

// The answer's final text was saved with every failure ignored, so a full disk lost answers
// without a trace; then it was logged only. The answer stays on screen and the user is told.
TEST_F(ChatViewModelTest, AnAnswerThatCannotBeStoredIsLoggedAndSaysWhy) {
  testing::LogCapture log;
  ask(u"question"_s);
  ASSERT_TRUE(m_services.answers().waitForRequests(1));
  {
    // The last chunk and the end both happen while the disk is full, so saving the final text
    // fails.
    testing::ScopedSqliteDiskFull diskFull;
    m_services.answers().chunk(u"lost"_s);
    m_services.answers().finish();
  }

  EXPECT_EQ(contents().back(), u"lost"_s);  // still shown
  // The failure is logged at error level under the chat history's storage logger, with SQLite's
  // own words.
  EXPECT_THAT(log.messages("ziz.mindloom.storage/chat_history", spdlog::level::err),
              Contains("Failed to save chat message: database or disk is full"));
  // In plain words; SQLite's own are for the log.
  EXPECT_EQ(viewModel().errorMessage(),
            u"The chat could not be saved: There is no space left on the disk that holds "_s +
                QString::fromStdString(m_services.historyFile().parent_path().string()) +
                u". Free some space on it, then try again."_s);
}

// A question that could not be stored was shown, answered and kept in memory only, gone at the
// next launch. Now nothing is sent: the input keeps the question and the "Error" alert says why.
TEST_F(ChatViewModelTest, AQuestionThatCannotBeStoredIsNotSentAndSaysWhy) {
  enum class Failure { FullDiskOnTheQuestion, FullDiskOnTheAnswer, ReadOnlyDataFolder };
  const struct {
    const char* name;
    Failure failure;
    bool storedConversation;  // a question in a conversation stored before, or a new chat's first
    const char* reason;
  } cases[] = {
      {"a new chat, the disk full", Failure::FullDiskOnTheQuestion, false,
       "There is no space left on the disk"},
      {"a stored conversation, the disk full", Failure::FullDiskOnTheQuestion, true,
       "There is no space left on the disk"},
      // The answer's record alone fails by a trigger, which SQLite reports as no reason of the disk's.
      {"the answer's record, the disk full", Failure::FullDiskOnTheAnswer, true,
       "chat_history.sqlite could not be read or written. Try again."},
      {"a read-only data folder", Failure::ReadOnlyDataFolder, false, "cannot be written to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChatServices services;
    testing::ScopedPermissionChecks permissionChecks;  // file modes hold for root too
    auto screen = std::make_unique<Screen>(services);
    std::vector<QString> shownBefore;
    if (c.storedConversation) {
      ask(screen->viewModel, u"earlier"_s);
      ASSERT_TRUE(services.answers().waitForRequests(1));
      services.answers().finish();
      shownBefore = contents(screen->viewModel);
    }
    // Answer requests made so far, so the test can check that the failed question adds none.
    const std::size_t requests = services.answers().requests().size();
    std::optional<testing::ScopedSqliteDiskFull> diskFull;
    switch (c.failure) {
      case Failure::FullDiskOnTheQuestion:
        diskFull.emplace();
        break;
      case Failure::FullDiskOnTheAnswer:
        // Only assistant records fail. The question's record can be written, and the later check
        // of two stored messages shows it is not kept alone.
        platform::sqlite::Connection(services.historyFile())
            .execute(
                "CREATE TRIGGER failing BEFORE INSERT ON chatMessage WHEN NEW.role = 'assistant' BEGIN "
                "SELECT "
                "RAISE(ROLLBACK, 'database or disk is full'); END;");
        break;
      case Failure::ReadOnlyDataFolder:
        // The folder and what is in it, as the next launch finds them.
        for (const auto& entry : std::filesystem::directory_iterator(services.historyFile().parent_path()))
          std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_read);
        std::filesystem::permissions(services.historyFile().parent_path(),
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        // The history and the screen are reopened, so they meet the read-only folder as a launch
        // would.
        services.reopenChatHistory();
        screen = std::make_unique<Screen>(services);
        break;
    }

    // Surrounded by spaces, to check that the input keeps the question exactly as typed.
    ask(screen->viewModel, u"  the question  "_s);
    // The full disk is released before the checks and the reopen.
    diskFull.reset();

    EXPECT_EQ(contents(screen->viewModel), shownBefore);
    EXPECT_EQ(screen->viewModel.inputMessage(), u"  the question  "_s);
    EXPECT_FALSE(screen->viewModel.isGenerating());
    // No answer was requested for the question that could not be stored.
    EXPECT_EQ(services.answers().requests().size(), requests);
    EXPECT_TRUE(screen->viewModel.errorMessage().startsWith(u"The chat could not be saved: "_s));
    EXPECT_TRUE(screen->viewModel.errorMessage().contains(QString::fromUtf8(c.reason)));
    // Write access is restored, so the history can be reopened and the temporary folder removed.
    std::filesystem::permissions(services.historyFile().parent_path(), std::filesystem::perms::owner_all);
    for (const auto& entry : std::filesystem::directory_iterator(services.historyFile().parent_path()))
      std::filesystem::permissions(entry.path(),
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
    // The next launch finds what was shown, and no half of the question.
    services.reopenChatHistory();
    // A new chat leaves nothing stored; a stored conversation keeps only its earlier question and
    // answer.
    ASSERT_THAT(services.chatHistory().sessions(), SizeIs(c.storedConversation ? 1 : 0));
    if (c.storedConversation) {
      EXPECT_THAT(stored(services.chatHistory().sessions().front()), SizeIs(2));
    }
  }
}

TEST_F(ChatViewModelTest, TheContextBudgetFollowsTheDetectedMemory) {
  // 2,500 characters: whole within a 12,000 budget (16 GB), cut to 2,000 within 8,000.
  m_services.vectorSearch().hits = [](const std::string&, const KnowledgeBaseMetadata&) {
    return Hits{{Uuid::random(), std::string(2500, 'z'), 0.9}};
  };
  testing::FakeSystemRoot machine;
  // 128 blocks of 128 MiB (128 << 20 bytes each) make 16 GiB, which the detector reports as 16 GB.
  machine.memoryBlocks(128ull << 20, 128);
  DeviceDetector detector(machine.path());
  // The detector reads the fake machine asynchronously, so the test waits for its result.
  ASSERT_TRUE(QTest::qWaitFor([&] { return detector.currentCapability().has_value(); }));
  ASSERT_EQ(detector.currentCapability()->totalMemoryGB, 16);
  testing::ChatServices services;
  services.vectorSearch().hits = m_services.vectorSearch().hits;
  const KnowledgeBaseMetadata knowledgeBase = services.createKnowledgeBase("Notes");
  // A view model of its own, over a pipeline that knows the detector.
  ChatViewModel chat(services.registry(), services.chatHistory(), services.pipeline(&detector));
  chat.setKnowledgeBaseSelected(toQUuid(knowledgeBase.id), true);
  ask(chat, u"question"_s);
  ASSERT_TRUE(services.answers().waitForRequests(1));
  EXPECT_TRUE(services.answers().requests()[0].context.endsWith(QString(2500, u'z')));

  // Without a detected machine.
  viewModel().setKnowledgeBaseSelected(toQUuid(m_cats.id), true);
  ask(u"question"_s);
  ASSERT_TRUE(m_services.answers().waitForRequests(1));
  EXPECT_TRUE(m_services.answers().requests()[0].context.endsWith(QString(2000, u'z') + u"..."_s));
}

TEST_F(ChatViewModelTest, AHitsDetailSheetOpensAndCloses) {
  viewModel().setKnowledgeBaseSelected(toQUuid(m_cats.id), true);
  ask(u"question"_s);
  answer(1, {u"answer"_s});
  QSignalSpy changes(&viewModel(), &ChatViewModel::selectedResultChanged);
  // Row 1 is the second hit; the default keyword is "keyword", so its text is "keyword passage 1".
  viewModel().selectResult(1);
  EXPECT_TRUE(viewModel().hasSelectedResult());
  EXPECT_EQ(viewModel().selectedResult().value(u"content"_s).toString(), u"keyword passage 1"_s);
  EXPECT_EQ(viewModel().selectedResult().value(u"knowledgeBaseName"_s).toString(), u"Cats"_s);
  viewModel().clearSelectedResult();
  EXPECT_FALSE(viewModel().hasSelectedResult());
  // The selection and the clearing each signal once.
  EXPECT_EQ(changes.count(), 2);
}

TEST_F(ChatViewModelTest, OpenSettingsClosesTheModelAlert) {
  ask(u"question"_s);
  ASSERT_TRUE(m_services.answers().waitForRequests(1));
  // A model that is not configured raises the model alert.
  m_services.answers().fail(MLXError::modelNotConfigured());
  ASSERT_TRUE(viewModel().showModelNotDownloadedAlert());
  QSignalSpy requests(&viewModel(), &ChatViewModel::settingsRequested);
  // Opening settings closes the alert and asks once for the settings page.
  viewModel().openSettings();
  EXPECT_FALSE(viewModel().showModelNotDownloadedAlert());
  EXPECT_EQ(requests.count(), 1);
}

}  // namespace
}  // namespace mindloom
