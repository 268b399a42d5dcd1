/*
 * Tests KBToolService's search over the selected knowledge bases against the scripted vector
 * search of testing::ChatServices. One knowledge base is searched at a time through the service,
 * or several through search, whose results are merged best first with repeated ids dropped. A
 * store that throws is logged and skipped. Hits are mapped to their graph nodes. The static steps
 * dropRepeatedIds, sortBySimilarity and makeSearchResult are also called directly, and the cut of
 * a large hit is checked against what ChatContext builds from it.
 */
#include "chat/KBToolService.h"

#include <gmock/gmock.h>

#include <QThread>
#include <atomic>
#include <chrono>
#include <future>
#include <set>

#include "chat/ChatContext.h"
#include "chat/KBToolError.h"
#include "platform/base/Graphemes.h"
#include "tests/chat/ChatTestSupport.h"
#include "tests/fixtures/LogCapture.h"

namespace mindloom {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Hits = testing::ScriptedVectorSearch::Hits;

// The logger whose error lines LogCapture reads back when a knowledge base's search fails.
constexpr const char* kLogger = "ziz.mindloom.kbtool/service";

// Hit ids that read in test output: the last byte numbers the hit.
Uuid hitId(int number) {
  // The number becomes the last two digits, padded with "0" below 10: 7 gives "...000007" and 12
  // gives "...000012". It therefore fits numbers 0 to 99.
  return *Uuid::fromString("00000000-0000-4000-8000-0000000000" + std::string(number < 10 ? "0" : "") +
                           std::to_string(number));
}
// Every scripted hit has the same text, "passage", so the cases differ only by id and similarity.
SemblantKitManager::SearchHit hit(int number, double score) { return {hitId(number), "passage", score}; }

// Result ids in their order, so that a test can check ranking with ElementsAre.
std::vector<Uuid> ids(const std::vector<SearchResult>& results) {
  std::vector<Uuid> list;
  for (const SearchResult& result : results) list.push_back(result.id);
  return list;
}

// The members are initialised in declaration order, so m_services exists before the two knowledge
// bases are registered in it.
class KBToolServiceTest : public ::testing::Test {
 protected:
  testing::ChatServices m_services;
  KnowledgeBaseMetadata m_first = m_services.createKnowledgeBase("First");
  KnowledgeBaseMetadata m_second = m_services.createKnowledgeBase("Second");
};

// In the first case, topK 5 keeps 6, 1, 2, 3 and 4 of the first knowledge base, dropping 5 at
// 0.55. It keeps 11 and 12 of the second. The best five of these seven are 6 (0.99), 1 (0.9), 11
// (0.85), 2 (0.8) and 3 (0.7). In the third case, 3 leads at 0.7, and 1, 2 and 4 stay in store
// order at their equal 0.5.
TEST(KBToolServiceMergeTest, MergesTheKnowledgeBasesBestFirst) {
  struct Case {
    const char* name;
    Hits first;   // of m_first, in the store's order
    Hits second;  // of m_second
    bool searchSecond;
    std::int64_t topK;
    std::vector<int> expected;  // hit numbers
  };
  const Case cases[] = {
      {"each knowledge base keeps its best topK, the merge the best topK of those",
       {hit(1, 0.9), hit(2, 0.8), hit(3, 0.7), hit(4, 0.6), hit(5, 0.55), hit(6, 0.99)},
       {hit(11, 0.85), hit(12, 0.58)},
       true,
       5,
       {6, 1, 11, 2, 3}},
      {"an id found in both knowledge bases comes once",
       {hit(1, 0.4), hit(2, 0.5)},
       {hit(1, 0.45)},
       true,
       5,
       {2, 1}},
      {"equal similarities keep their order",
       {hit(1, 0.5), hit(2, 0.5), hit(3, 0.7), hit(4, 0.5)},
       {},
       false,
       5,
       {3, 1, 2, 4}},
      {"fewer hits than topK", {hit(1, 0.3)}, {}, true, 20, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ChatServices per case, so that the call log checked below holds only this case's
    // searches.
    testing::ChatServices services;
    const KnowledgeBaseMetadata first = services.createKnowledgeBase("First");
    const KnowledgeBaseMetadata second = services.createKnowledgeBase("Second");
    // The scripted hits depend only on which knowledge base is asked. The case is captured by
    // reference, and the lambda is used only within this iteration.
    services.vectorSearch().hits = [&](const std::string&, const KnowledgeBaseMetadata& knowledgeBase) {
      return knowledgeBase.id == first.id ? c.first : c.second;
    };
    std::vector<Uuid> selection = {first.id};
    // When searchSecond is false, only one knowledge base is selected, so exactly one call is
    // expected below.
    if (c.searchSecond) selection.push_back(second.id);

    const std::vector<SearchResult> results =
        services.searchTool().search("query", selection, services.registry().knowledgeBases(), c.topK);

    std::vector<Uuid> expected;
    for (int number : c.expected) expected.push_back(hitId(number));
    EXPECT_THAT(ids(results), ElementsAreArray(expected));
    // Every knowledge base was asked once for three times topK hits at 0.25.
    const auto calls = services.vectorSearch().calls();
    // The number of calls equals the number of selected knowledge bases: none is searched twice
    // and none is skipped.
    ASSERT_EQ(calls.size(), selection.size());
    for (const auto& call : calls) {
      EXPECT_EQ(call.query, "query");
      EXPECT_EQ(call.numResults, 3 * c.topK);
      EXPECT_EQ(call.threshold, 0.25);
    }
  }
}

// The selection names m_second twice and holds an id the registry does not know. Only the two
// registered knowledge bases are asked, each once. The check is unordered, so it fixes which
// knowledge bases were searched and how often, not the order of the calls.
TEST_F(KBToolServiceTest, SearchesEachRegisteredKnowledgeBaseOnceInRegistryOrder) {
  m_services.vectorSearch().hits = [](const std::string&, const KnowledgeBaseMetadata&) { return Hits{}; };
  const Uuid unregistered = Uuid::random();
  m_services.searchTool().search("query", {m_second.id, unregistered, m_first.id, m_second.id},
                                 m_services.registry().knowledgeBases(), 5);
  std::vector<Uuid> searched;
  for (const auto& call : m_services.vectorSearch().calls()) searched.push_back(call.knowledgeBaseId);
  EXPECT_THAT(searched, ::testing::UnorderedElementsAre(m_first.id, m_second.id));
}

// Both an empty selection and a selection of an unregistered id alone must throw KBToolError with
// code 1. ADD_FAILURE is reached only if search returns normally.
TEST_F(KBToolServiceTest, WithoutARegisteredKnowledgeBaseNothingIsSearched) {
  const std::vector<Uuid> selections[] = {{}, {Uuid::random()}};
  for (const auto& selection : selections) {
    try {
      m_services.searchTool().search("query", selection, m_services.registry().knowledgeBases(), 5);
      ADD_FAILURE() << "no error";
    } catch (const KBToolError& error) {
      EXPECT_STREQ(error.what(), "No knowledge base selected");
      EXPECT_EQ(error.code(), 1);
      EXPECT_STREQ(KBToolError::kDomain, "KBToolService");
    }
  }
  // The error comes before any search: the scripted search was never called.
  EXPECT_THAT(m_services.vectorSearch().calls(), IsEmpty());
}

TEST_F(KBToolServiceTest, AKnowledgeBaseThatCannotBeSearchedGivesNoHitsAndTheOthersStillDo) {
  testing::LogCapture log;
  // The first knowledge base throws from its search. The service must catch this per knowledge
  // base, log it at error level with the "SemblantKit search failed: " prefix, and still return
  // the second one's hit.
  m_services.vectorSearch().hits = [&](const std::string&,
                                       const KnowledgeBaseMetadata& knowledgeBase) -> Hits {
    if (knowledgeBase.id == m_first.id) throw std::runtime_error("embedding model unavailable");
    return {hit(1, 0.6)};
  };
  const auto results = m_services.searchTool().search("query", {m_first.id, m_second.id},
                                                      m_services.registry().knowledgeBases(), 5);
  EXPECT_THAT(ids(results), ElementsAre(hitId(1)));
  EXPECT_THAT(log.messages(kLogger, spdlog::level::err),
              ElementsAre("SemblantKit search failed: embedding model unavailable"));

  // topK 0: every store refuses to give 0 results; each refusal is logged, nothing thrown.
  log.clear();
  EXPECT_THAT(m_services.searchTool().search("query", {m_first.id, m_second.id},
                                             m_services.registry().knowledgeBases(), 0),
              IsEmpty());
  EXPECT_THAT(
      log.messages(kLogger, spdlog::level::err),
      ElementsAre("SemblantKit search failed: Invalid input: numResults must be greater than 0, got 0",
                  "SemblantKit search failed: Invalid input: numResults must be greater than 0, got 0"));
}

// Regression: the searches of one call shared a pool of one thread per core, so as many slow
// knowledge bases as cores kept every other one from being searched until they were done.
TEST(KBToolServiceParallelTest, SlowKnowledgeBasesNeverHoldTheOthersSearch) {
  testing::ChatServices services;
  std::vector<Uuid> selection;
  std::set<Uuid> slow;
  // The loop runs idealThreadCount + 1 times. All but the last knowledge base are slow, so there
  // is one more search than there are cores.
  for (int i = 0; i <= QThread::idealThreadCount(); ++i) {
    const KnowledgeBaseMetadata knowledgeBase = services.createKnowledgeBase("KB " + std::to_string(i));
    selection.push_back(knowledgeBase.id);
    if (i < QThread::idealThreadCount()) slow.insert(knowledgeBase.id);  // the first ones start first
  }
  // Only one knowledge base is fast, so set_value runs once. The shared future lets every slow
  // search wait on it at the same time.
  std::promise<void> fastDone;
  const std::shared_future<void> fastFinished = fastDone.get_future().share();
  std::atomic<int> slowReleasedByTheFast{0};
  // A slow search blocks until the fast search has run. If the slow searches held every thread of
  // a pool as large as the core count, the fast search could not start, each slow wait would time
  // out after 30 seconds, and the counter would stay below idealThreadCount.
  services.vectorSearch().hits = [&](const std::string&, const KnowledgeBaseMetadata& knowledgeBase) -> Hits {
    if (!slow.contains(knowledgeBase.id)) {
      fastDone.set_value();
      return {{Uuid::random(), "fast", 0.9}};
    }
    // Only a guard against hanging: the fast search ends at once when it runs at all.
    if (fastFinished.wait_for(std::chrono::seconds(30)) == std::future_status::ready) ++slowReleasedByTheFast;
    return {{Uuid::random(), "slow", 0.5}};
  };
  // topK equals the number of knowledge bases, so no hit is cut and each knowledge base gives one
  // result.
  const auto results = services.searchTool().search("query", selection, services.registry().knowledgeBases(),
                                                    static_cast<std::int64_t>(selection.size()));
  EXPECT_EQ(slowReleasedByTheFast.load(), QThread::idealThreadCount());
  EXPECT_EQ(results.size(), selection.size());
}

TEST_F(KBToolServiceTest, HitsAreMappedToTheirGraphNodes) {
  // A document node under hitId(1) whose metadata gives a file name, a path and an image URL.
  // hitId(2) gets no node.
  GraphNode document{hitId(1), "cats.txt", NodeType::Document, std::nullopt, {}};
  document.metadata.value = {
      {"sourceFile", "cats.txt"}, {"filePath", "/home/me/cats.txt"}, {"image_url", "a.png"}};
  m_services.addNode(m_first, document);
  m_services.vectorSearch().hits = [](const std::string&, const KnowledgeBaseMetadata&) {
    // The second hit's node was deleted since its document was stored.
    return Hits{{hitId(1), "the cat sat", 0.8765f}, {hitId(2), "the mat", 0.5}};
  };

  // searchKnowledgeBase searches the one knowledge base given, without a selection or the
  // registry's list.
  const auto results = m_services.searchTool().searchKnowledgeBase(m_first, "cat", 5);

  ASSERT_EQ(results.size(), 2u);
  const SearchResult& found = results[0];
  EXPECT_EQ(found.content, "the cat sat");
  EXPECT_EQ(found.source, m_first);
  EXPECT_EQ(found.similarity, static_cast<double>(0.8765f));  // widened, not rounded to 0.8765
  EXPECT_EQ(found.nodeType, NodeType::Document);
  EXPECT_EQ(found.sourceFile, "cats.txt");
  EXPECT_EQ(found.fullFilePath, "/home/me/cats.txt");
  ASSERT_EQ(found.mediaUrls.size(), 1u);
  EXPECT_EQ(found.mediaUrls[0].url, "a.png");
  // A hit whose id has no graph node still becomes a result, as a Chunk with no file and no media.
  const SearchResult& orphan = results[1];
  EXPECT_EQ(orphan.id, hitId(2));
  EXPECT_EQ(orphan.nodeType, NodeType::Chunk);
  EXPECT_THAT(orphan.mediaUrls, IsEmpty());
  EXPECT_EQ(orphan.sourceFile, std::nullopt);
  EXPECT_EQ(orphan.fullFilePath, std::nullopt);
}

// dropRepeatedIds keeps the first hit of id 1, at 0.4, and drops its later hit at 0.9. Sorting
// then gives 2 (0.5), then 1 and 3 in their order at 0.4. results[1] at 0.4 shows that the first
// hit survived.
TEST(KBToolServiceMergeTest, ARepeatedIdKeepsItsFirstHitNotItsBest) {
  std::vector<SearchResult> results;
  for (const auto& [number, score] :
       std::vector<std::pair<int, double>>{{1, 0.4}, {2, 0.5}, {1, 0.9}, {3, 0.4}}) {
    SearchResult result;
    result.id = hitId(number);
    result.similarity = score;
    results.push_back(result);
  }
  KBToolService::dropRepeatedIds(results);
  KBToolService::sortBySimilarity(results);
  EXPECT_THAT(ids(results), ElementsAre(hitId(2), hitId(1), hitId(3)));
  EXPECT_EQ(results[1].similarity, 0.4);
}

// For a document, the source file is the metadata's sourceFile, else its filePath, else the label.
// For an entity, it is its label. For a chunk, it is the label up to the last "-chunk-", or the
// whole label when the marker is missing. fullFilePath comes only from filePath.
TEST(KBToolServiceMappingTest, TheSourceFileComesFromTheNodesMetadataOrItsName) {
  struct Case {
    const char* name;
    NodeType type;
    std::string label;
    std::map<std::string, std::string> metadata;
    std::optional<std::string> sourceFile;
    std::optional<std::string> fullFilePath;
  };
  const Case cases[] = {
      {"file name and path",
       NodeType::Document,
       "label",
       {{"sourceFile", "a.pdf"}, {"filePath", "/x/a.pdf"}},
       "a.pdf",
       "/x/a.pdf"},
      {"only the path", NodeType::Document, "label", {{"filePath", "/x/a.pdf"}}, "/x/a.pdf", "/x/a.pdf"},
      {"only the name", NodeType::Document, "label", {{"sourceFile", "a.pdf"}}, "a.pdf", std::nullopt},
      {"an entity: its label",
       NodeType::Entity,
       "Marie Curie",
       {{"entityType", "Person"}},
       "Marie Curie",
       std::nullopt},
      {"a chunk: its file", NodeType::Chunk, "report.pdf-chunk-3", {}, "report.pdf", std::nullopt},
      {"a chunk cut at the last marker",
       NodeType::Chunk,
       "a-chunk-b.pdf-chunk-12",
       {},
       "a-chunk-b.pdf",
       std::nullopt},
      {"a chunk without the marker", NodeType::Chunk, "loose chunk", {}, "loose chunk", std::nullopt},
      {"a document is never cut",
       NodeType::Document,
       "notes-chunk-1.txt",
       {},
       "notes-chunk-1.txt",
       std::nullopt},
  };
  const KnowledgeBaseMetadata knowledgeBase{Uuid::random(), "KB", currentTimestamp(), std::nullopt, 768};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's map is the node's metadata value. makeSearchResult is given the node directly,
    // without a graph store.
    GraphNode node{Uuid::random(), c.label, c.type, std::nullopt, {c.metadata}};
    const SearchResult result = KBToolService::makeSearchResult({node.id, "text", 0.5}, knowledgeBase, node);
    EXPECT_EQ(result.nodeType, c.type);
    EXPECT_EQ(result.sourceFile, c.sourceFile);
    EXPECT_EQ(result.fullFilePath, c.fullFilePath);
  }
}

// A hit on a large document carries no more of its text than any reader of the result uses:
// the chat's context is the same as with the whole text, for texts just under, at and over the
// chat's cut, with characters of several bytes at the cut.
TEST(KBToolServiceMappingTest, AResultCarriesAsMuchOfALargeHitAsTheChatUses) {
  // The cut is the per-hit character limit of the chat's context. The cases sit just below, at and
  // above it.
  const std::size_t cut = ChatContext::kMaxCharactersPerHit;
  const KnowledgeBaseMetadata knowledgeBase{Uuid::random(), "KB", currentTimestamp(), std::nullopt, 768};
  const std::string accented = "\xC3\xA9";  // é, two bytes
  const struct {
    const char* name;
    std::string text;
    std::size_t characters;  // in the result
  } cases[] = {
      {"a short text", "passage", 7},
      {"one character under the cut", std::string(cut - 1, 'a'), cut - 1},
      {"exactly the cut", std::string(cut, 'a'), cut},
      {"one character over the cut", std::string(cut + 1, 'a'), cut + 1},
      {"a large text of two-byte characters",
       [&] {
         // One million two-byte characters, so the text is two million bytes. The result keeps cut
         // + 1 characters, counted as characters rather than bytes, so no character is split at
         // the end.
         std::string text;
         for (int i = 0; i < 1'000'000; ++i) text += accented;
         return text;
       }(),
       cut + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SearchResult result =
        KBToolService::makeSearchResult({Uuid::random(), c.text, 0.5}, knowledgeBase, std::nullopt);
    // platform::characterCount counts characters, so for the two-byte text this differs from
    // content.size().
    EXPECT_EQ(platform::characterCount(result.content), c.characters);
    // The result is always a prefix of the stored text, never a rewritten or shortened form of it.
    EXPECT_TRUE(c.text.starts_with(result.content));
    SearchResult whole = result;
    whole.content = c.text;
    // The per-hit entry and the built context, with a budget of 64000, must read the same from the
    // cut result as from the whole text.
    for (const std::size_t perHit : {cut, std::size_t{100}})
      EXPECT_EQ(ChatContext::entry(result, perHit), ChatContext::entry(whole, perHit));
    EXPECT_EQ(ChatContext::build({result}, 64000).text, ChatContext::build({whole}, 64000).text);
  }
}

}  // namespace
}  // namespace mindloom
