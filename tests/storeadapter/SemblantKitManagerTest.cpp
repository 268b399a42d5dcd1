#include "storeadapter/SemblantKitManager.h"

#include <gmock/gmock.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cmath>
#include <fstream>
#include <latch>
#include <thread>

#include "model/KnowledgeBaseMetadata.h"
#include "platform/base/UnicodeTrim.h"
#include "storeadapter/KeywordFallbackSearchEngine.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/WordHashEmbedder.h"
#include "vectorstore/SemblantError.h"
#include "vectorstore/SemblantKit.h"
#include "vectorstore/SemblantModelSource.h"
#include "vectorstore/TextEmbedder.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kLogger = "ziz.mindloom.semblant/manager";

KnowledgeBaseMetadata knowledgeBase(std::string name) {
  return KnowledgeBaseMetadata{Uuid::random(), std::move(name), currentTimestamp(), std::nullopt, 768};
}

class SemblantKitManagerTest : public ::testing::Test {
 protected:
  SemblantKitManagerTest() { fs::create_directory(documents()); }
  fs::path documents() const { return m_folder / "Documents"; }

  testing::TemporaryFolder m_folder;
  testing::LogCapture m_log;
  std::shared_ptr<testing::WordHashEmbedder> m_embedder = std::make_shared<testing::WordHashEmbedder>();
  std::atomic<int> m_embeddersMade{0};
  SemblantKitManager m_manager{documents(), [this] {
                                 ++m_embeddersMade;
                                 return m_embedder;
                               }};
};

TEST_F(SemblantKitManagerTest, NamesEachFolderAfterTheKnowledgeBase) {
  std::string ideographs;
  for (int i = 0; i < 66; ++i) ideographs += "中";
  const struct {
    std::string name;
    std::string folder;  // before the first eight characters of the id; empty: the whole id
  } cases[] = {
      {"Project Notes (2024)", "semblant_Project_Notes_2024_"},
      {"知识 管理", "semblant_知识_管理_"},
      {"Café—naïve e\u0301tude", "semblant_Café_naïve_e\u0301tude_"},
      {"snake_case", "semblant_snake_case_"},
      {"../../etc/passwd", "semblant_etc_passwd_"},
      {"???", ""},
      {"", ""},
      {"..", ""},
      // A folder name has at most 255 bytes: the name's part is cut to 200, at a character's
      // start (1 + 66 * 3 bytes, and no part of the 67th ideograph).
      {std::string(300, 'a'), "semblant_" + std::string(200, 'a') + "_"},
      {"a" + ideographs + ideographs, "semblant_a" + ideographs + "_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kb = knowledgeBase(c.name);
    const std::string id = kb.id.toString();
    const fs::path expected = documents() / (c.folder.empty() ? id : c.folder + id.substr(0, 8));
    EXPECT_EQ(m_manager.storageURL(kb), expected);
  }
}

TEST_F(SemblantKitManagerTest, NormalisesWhiteSpaceAndTheSpacesBetweenIdeographs) {
  const struct {
    const char* text;
    const char* normalised;
  } cases[] = {
      {"  two\n\n   words \t ", "two words"},
      {"tab\tno-break\u00a0ideographic\u3000line\u2028end", "tab no-break ideographic line end"},
      {"知识 管理", "知识管理"},
      {"知识\n\n管理", "知识管理"},
      {"知识\u3000管理", "知识管理"},
      {"知 Latin", "知 Latin"},
      {"Latin 知", "Latin 知"},
      {"カナ 漢字", "カナ 漢字"},          // kana keeps its space
      {"한국 어", "한국 어"},              // so does Hangul
      {"\u3400 \u3401", "\u3400 \u3401"},  // ideographs outside U+4E00...U+9FA5 too
      {" \n\t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SemblantKitManager::normalize(c.text), c.normalised);
  }
}

// What the stored texts have always been: the trimmed text through ICU's regular expressions,
// "\\s+" made one space, then the spaces between two ideographs of U+4E00...U+9FA5 removed.
std::string normalizedByRegex(std::string_view text) {
  const auto replaceAll = [](icu::UnicodeString& unicode, const char16_t* pattern, const char16_t* with) {
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher matcher(icu::UnicodeString(pattern), unicode, 0, status);
    unicode = matcher.replaceAll(icu::UnicodeString(with), status);
    EXPECT_TRUE(U_SUCCESS(status));
  };
  const std::string_view trimmed = platform::trimmed(text, platform::TrimSet::WhitespaceAndNewlines);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), trimmed.size()));
  replaceAll(unicode, u"\\s+", u" ");
  replaceAll(unicode, u"(?<=[\\u4e00-\\u9fa5])\\s+(?=[\\u4e00-\\u9fa5])", u"");
  std::string result;
  unicode.toUTF8String(result);
  return result;
}

// Every code point between letters, between ideographs, alone and in runs, and ill-formed
// UTF-8 of every kind: the one pass gives what the regular expressions give.
TEST_F(SemblantKitManagerTest, NormalisesEveryCharacterAsTheRegularExpressionsDo) {
  std::string everyCodePoint;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    char bytes[4];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    const std::string_view character(bytes, static_cast<std::size_t>(length));
    everyCodePoint.append("a").append(character).append("\u4e00").append(character).append(character);
  }
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"every code point", everyCodePoint},
      {"ill-formed UTF-8",
       "\xC3 a\xC3\xC3 \xFF\xFE\xE4\xB8 \xE4\xB8\x80\xED\xA0\x80 "
       "\xF0\x9F\x98\xF4\x90\x80\x80\xC0\xAF\xE0\x80\xAF"
       "\x80\xBF \xE4\xB8\x80 \xC3"},
      {"white space at the ends that the trim keeps", "\u200B \u0085x\u180E \x1C"},
      // Written over its own bytes, the text makes room for the first parts from the white
      // space before them, and runs out of room after an ideograph and a space.
      {"ill-formed UTF-8 after runs of white space",
       "a \t\n\n\n\n b\xFF\xFE c \u4e00 \n\t \u4e00\xE4\xB8 d \xFF\xFF\u4e00 \xFFx\xFF e"},
      {"ideographs at the range's ends", "\u4dff \u4e00 \u9fa5 \u9fa6 \u4e00\n\u3000\t\u9fa5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SemblantKitManager::normalize(c.text), normalizedByRegex(c.text));
  }
}

// A long text is normalised in one pass that looks at the stop as it goes; whatever lies where
// it looks, the result is that of the text at once.
TEST_F(SemblantKitManagerTest, ALongTextNormalisesAsAWholeAndStopsBetweenPieces) {
  constexpr std::size_t kPiece = std::size_t{1} << 22;
  const auto around = [](std::size_t at, std::string_view snippet) {
    std::string text;
    while (text.size() + 6 < at - snippet.size() / 2) text += "words ";
    text.resize(at - snippet.size() / 2, 'x');
    text += snippet;
    while (text.size() < at + 64) text += " more";
    return text;
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"white space across the piece's end", around(kPiece, "end \n\t\u3000  \n next")},
      {"ideographs across the piece's end", around(kPiece, "知识 \n 管理知 识")},
      {"multi-byte characters at the piece's end", around(kPiece, "\u00e9\u00e9\u00e9\u4e00\u4e01\u00e9")},
      {"no place to end a piece",
       [&] {
         std::string text;
         while (text.size() < kPiece + 1024) text += "a ";
         return text;
       }()},
      {"white space alone", std::string(kPiece + 1024, '\n')},
      {"invalid UTF-8 at the piece's end", around(kPiece,
                                                  "ab\xC3\xC3 \xFF\xFE"
                                                  "cd")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source notStopped;
    EXPECT_EQ(SemblantKitManager::normalize(c.text, notStopped.get_token()), normalizedByRegex(c.text));
  }

  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(SemblantKitManager::normalize(cases[0].text, stop.get_token()), semblant::SemblantError);
  // White space alone is walked whole by the trim before anything is collapsed.
  EXPECT_THROW(SemblantKitManager::normalize(std::string(kPiece + 1024, '\n'), stop.get_token()),
               semblant::SemblantError);
  const auto kb = knowledgeBase("Research");
  EXPECT_THROW(m_manager.addText("a short text", Uuid::random(), kb, stop.get_token()),
               semblant::SemblantError);
  EXPECT_THAT(m_manager.store(kb)->getAllDocuments(), IsEmpty());
}

TEST_F(SemblantKitManagerTest, StoresNormalisedTextsAndFindsThemAgain) {
  const auto kb = knowledgeBase("Research");
  const Uuid apples = Uuid::random(), engines = Uuid::random();
  m_manager.addText("  apples and\n\npears grow on trees ", apples, kb);
  m_manager.addText("engines burn fuel", engines, kb);
  EXPECT_THAT(m_log.messages(kLogger),
              ElementsAre("SemblantKit store created for KB: Research",
                          "Added " + apples.toString() + " to SemblantKit for KB: Research",
                          "Added " + engines.toString() + " to SemblantKit for KB: Research"));
  // The store's own folder, one JSON file per document, two levels below the documents.
  const fs::path storeFolder = m_manager.storageURL(kb) / ("kb_" + kb.id.toString());
  EXPECT_TRUE(fs::exists(storeFolder / (apples.toString() + ".json")));

  const auto hits = m_manager.search("apples   pears", kb, 5, 0.1);
  ASSERT_THAT(hits, SizeIs(1));
  EXPECT_EQ(hits[0].id, apples);
  EXPECT_EQ(hits[0].text, "apples and pears grow on trees");

  // The store behind it is configured for every knowledge base alike.
  const auto store = m_manager.store(kb);
  EXPECT_EQ(hits[0].score, static_cast<double>(store->search("apples pears", 5, 0.1f).at(0).score));
  EXPECT_EQ(store->config().name(), "kb_" + kb.id.toString());
  EXPECT_EQ(store->config().searchOptions().defaultNumResults, 10);
  EXPECT_EQ(store->config().searchOptions().minThreshold, 0.5f);
  EXPECT_EQ(store->config().memoryStrategy(),
            semblant::SemblantConfig::MemoryStrategy::automatic(10000, 4, 100, 4));
  EXPECT_TRUE(std::dynamic_pointer_cast<KeywordFallbackSearchEngine>(store->searchEngine()));
  EXPECT_EQ(m_embeddersMade, 1);
}

// Three topics of three dimensions each: one the topic's words share, two their words alternate.
constexpr std::size_t kTopicModelWidth = 9;

// A Model2Vec model in the real file layout, read through its real WordPiece tokenizer, over a
// vocabulary of two topics (solar power, baking) and a few common words. Each word's vector is
// built by `vectorOf(topic, index)`.
fs::path writeTopicModel(const fs::path& folder,
                         const std::function<std::vector<float>(int, int)>& vectorOf) {
  const std::vector<std::vector<std::string>> topics = {
      {"solar", "panels", "energy", "roof", "battery", "inverter"},
      {"cake", "flour", "sugar", "oven", "bake", "recipe"},
      {"the", "and", "on", "with", "a", "in"}};
  testing::TinyEmbeddingModel model;
  model.vocabulary = {"[PAD]", "[UNK]"};
  model.vectors = {std::vector<float>(kTopicModelWidth, 0.0f), std::vector<float>(kTopicModelWidth, 0.0f)};
  for (int topic = 0; topic < 3; ++topic)
    for (int index = 0; index < 6; ++index) {
      model.vocabulary.push_back(topics[topic][index]);
      model.vectors.push_back(vectorOf(topic, index));
    }
  testing::writeModel2VecModel(folder, model);
  return folder;
}

std::vector<SemblantKitManager::SearchHit> rankTopicTexts(const fs::path& documents, const fs::path& model,
                                                          const std::vector<std::string>& texts) {
  SemblantKitManager manager(documents, [model] {
    return std::make_shared<semblant::TextEmbedder>(
        semblant::SemblantModelSource::folder(model, semblant::SemblantModelSource::ModelType::Model2Vec));
  });
  const auto kb = knowledgeBase("Topics");
  for (const std::string& text : texts) manager.addText(text, Uuid::random(), kb);
  // What the chat's search asks of every knowledge base: 3 x 5 hits at threshold 0.25.
  return manager.search("solar energy battery", kb, 15, 0.25);
}

TEST_F(SemblantKitManagerTest, HitScoresSeparateAGoodHitFromABadOne) {
  const std::vector<std::string> texts = {
      "solar panels on the roof and a battery",  // the query's topic, two of its words
      "the inverter on the roof",                // the query's topic, none of its words
      "bake a cake with flour and sugar",        // another topic
      "the oven and the recipe",                 // another topic
  };
  auto textOf = [&](const SemblantKitManager::SearchHit& hit) { return hit.text; };

  // Words of one topic point the same way, common words nowhere in particular: the vector
  // score ranks the topic first and the keyword score the shared words.
  const auto separated =
      rankTopicTexts(m_folder / "separated",
                     writeTopicModel(m_folder / "separating-model",
                                     [](int topic, int index) {
                                       std::vector<float> vector(kTopicModelWidth, 0.0f);
                                       if (topic < 2) vector[static_cast<std::size_t>(topic * 3)] = 1.0f;
                                       vector[static_cast<std::size_t>(topic * 3 + 1 + index % 2)] = 0.2f;
                                       return vector;
                                     }),
                     texts);
  ASSERT_THAT(separated, SizeIs(2));
  EXPECT_EQ(textOf(separated[0]), texts[0]);
  EXPECT_EQ(textOf(separated[1]), texts[1]);
  // As the badges show them, whole percentages: the shared words add their keyword share
  // (here about 48% against 37%), the other topic stays below the threshold, and no hit shows
  // the scan's 50%.
  EXPECT_GE(std::lround(separated[0].score * 100) - std::lround(separated[1].score * 100), 5);
  for (const auto& hit : separated) EXPECT_NE(std::lround(hit.score * 100), 50);
}

// A knowledge base holding one document (one large text file) never gets a keyword score: a
// term in every document has a negative weight. A word the text merely mentions then misses
// the threshold on its similarity, and the literal scan answers with its fixed 0.5, the "50%"
// badge, above the score of a word the text is about.
TEST_F(SemblantKitManagerTest, ALoneDocumentMentioningAWordIsFoundByTheScanAtHalf) {
  const fs::path model = writeTopicModel(m_folder / "model", [](int topic, int index) {
    std::vector<float> vector(kTopicModelWidth, 0.0f);
    if (topic < 2) vector[static_cast<std::size_t>(topic * 3)] = 1.0f;
    vector[static_cast<std::size_t>(topic * 3 + 1 + index % 2)] = 0.2f;
    return vector;
  });
  SemblantKitManager manager(documents(), [model] {
    return std::make_shared<semblant::TextEmbedder>(
        semblant::SemblantModelSource::folder(model, semblant::SemblantModelSource::ModelType::Model2Vec));
  });
  const auto kb = knowledgeBase("One file");
  manager.addText("bake a cake with flour and sugar in the oven and the recipe on the solar roof",
                  Uuid::random(), kb);
  const auto mentioned = manager.search("solar", kb, 15, 0.25);
  const auto about = manager.search("cake", kb, 15, 0.25);
  ASSERT_THAT(mentioned, SizeIs(1));
  ASSERT_THAT(about, SizeIs(1));
  EXPECT_EQ(mentioned[0].score, 0.5);
  EXPECT_GT(about[0].score, 0.25);
  EXPECT_LT(about[0].score, 0.5);
}

TEST_F(SemblantKitManagerTest, RefusesWhatNormalisesToNothing) {
  const auto kb = knowledgeBase("Quiet");
  EXPECT_THAT(m_manager.search(" \n ", kb, 5, std::nullopt), IsEmpty());
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err),
              ElementsAre("SemblantKit search skipped: empty query"));
  EXPECT_FALSE(fs::exists(m_manager.storageURL(kb)));  // no store was opened

  EXPECT_THAT([&] { m_manager.addText(" \t\n", Uuid::random(), kb); },
              ::testing::ThrowsMessage<semblant::SemblantError>(
                  "Invalid input: Document at index 0 cannot be empty or whitespace-only"));
  EXPECT_EQ(m_manager.store(kb)->documentCount(), 0);

  // A knowledge base that never received a document: its folder and an empty store.
  const auto fresh = knowledgeBase("Fresh");
  EXPECT_THAT(m_manager.search("anything", fresh, 5, 0.25), IsEmpty());
  EXPECT_TRUE(fs::is_directory(m_manager.storageURL(fresh)));
  EXPECT_THAT([&] { m_manager.search("anything", fresh, 0, 0.25); },
              ::testing::ThrowsMessage<semblant::SemblantError>(
                  "Invalid input: numResults must be greater than 0, got 0"));
}

TEST_F(SemblantKitManagerTest, ConcurrentFirstRequestsShareOneStore) {
  std::latch opening(1), release(1);
  std::atomic<bool> first{true};
  m_embedder->onDimension = [&] {
    if (!first.exchange(false)) return;
    opening.count_down();
    release.wait();
  };
  const auto kb = knowledgeBase("Shared");
  std::shared_ptr<semblant::SemblantKit> stores[4];
  std::jthread opener([&] { stores[0] = m_manager.store(kb); });
  opening.wait();  // the first request is inside the store's opening

  // Another knowledge base opens meanwhile: only requests for the same one wait.
  EXPECT_TRUE(m_manager.store(knowledgeBase("Other")));

  std::latch asking(3);
  std::vector<std::jthread> waiters;
  for (int i = 1; i < 4; ++i)
    waiters.emplace_back([&, i] {
      asking.count_down();
      stores[i] = m_manager.store(kb);
    });
  asking.wait();
  release.count_down();
  opener.join();
  for (auto& waiter : waiters) waiter.join();
  for (const auto& store : stores) EXPECT_EQ(store, stores[0]);
  EXPECT_EQ(m_embeddersMade, 2);  // one per knowledge base
}

TEST_F(SemblantKitManagerTest, RemovingAStorageStartsTheKnowledgeBaseAfresh) {
  const auto kb = knowledgeBase("Doomed");
  m_manager.addText("kept words", Uuid::random(), kb);
  const auto before = m_manager.store(kb);
  m_manager.removeStorage(kb);
  EXPECT_FALSE(fs::exists(m_manager.storageURL(kb)));
  EXPECT_EQ(m_log.messages(kLogger).back(), "SemblantKit storage removed for KB: Doomed");

  const auto after = m_manager.store(kb);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->documentCount(), 0);

  m_log.clear();
  m_manager.removeStorage(knowledgeBase("Never stored"));
  EXPECT_THAT(m_log.messages(kLogger), ElementsAre("SemblantKit storage removed for KB: Never stored"));
}

TEST_F(SemblantKitManagerTest, RemovesNothingButTheFolderItNamed) {
  // Beside and above the documents folder: what a name made of path pieces must not reach.
  fs::create_directories(m_folder / "etc");
  std::ofstream(m_folder / "etc" / "passwd") << "root";
  const fs::path outside = m_folder / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";

  for (const char* name : {"../etc", "..", "", "/", "../../"}) {
    SCOPED_TRACE(name);
    const auto kb = knowledgeBase(name);
    m_manager.store(kb);
    m_manager.removeStorage(kb);
    EXPECT_FALSE(fs::exists(m_manager.storageURL(kb)));
  }
  // A folder that is a link: the link goes, what it points at stays.
  const auto linked = knowledgeBase("Linked");
  fs::create_directory_symlink(outside, m_manager.storageURL(linked));
  m_manager.removeStorage(linked);
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_manager.storageURL(linked))));

  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(m_folder / "etc" / "passwd"));
  EXPECT_TRUE(fs::is_directory(documents()));
}

TEST_F(SemblantKitManagerTest, TemporaryFilesOfDocumentWritesCutOffByTheEndOfTheProcessGoAtTheNextStart) {
  const KnowledgeBaseMetadata kb = knowledgeBase("Notes");
  const Uuid id = Uuid::random();
  m_manager.addText("a note", id, kb);
  const fs::path folder = m_manager.storageURL(kb) / ("kb_" + kb.id.toString());
  const std::string leftover = "." + id.toString() + ".json.tmp-q7Rz0a";
  for (const std::string& name :
       {leftover, std::string(".notes.json.tmp-q7Rz0a"), std::string(".") + id.toString() + ".json.tmp-q7"})
    std::ofstream(folder / name) << "{";

  SemblantKitManager restarted(documents(), [this] { return m_embedder; });
  EXPECT_FALSE(fs::exists(folder / leftover));
  EXPECT_TRUE(fs::exists(folder / ".notes.json.tmp-q7Rz0a"));
  EXPECT_TRUE(fs::exists(folder / ("." + id.toString() + ".json.tmp-q7")));
  EXPECT_TRUE(fs::exists(folder / (id.toString() + ".json")));
}

TEST_F(SemblantKitManagerTest, DiscardsADocumentWithOrWithoutAnOpenStore) {
  const auto kb = knowledgeBase("Discard");
  const Uuid first = Uuid::random(), second = Uuid::random();
  m_manager.addText("first text", first, kb);
  m_manager.addText("second text", second, kb);
  EXPECT_TRUE(m_manager.discardDocument(first, kb));
  EXPECT_FALSE(m_manager.discardDocument(first, kb));
  EXPECT_EQ(m_manager.store(kb)->documentCount(), 1);

  // In a later process, before anything opened the store: no embedder is made for it.
  SemblantKitManager later(documents(), [] {
    ADD_FAILURE() << "a discard opened the store";
    return std::make_shared<testing::WordHashEmbedder>();
  });
  EXPECT_TRUE(later.discardDocument(second, kb));
  EXPECT_FALSE(later.discardDocument(second, kb));
  EXPECT_FALSE(later.discardDocument(first, knowledgeBase("Never stored")));
  const fs::path folder = m_manager.storageURL(kb) / ("kb_" + kb.id.toString());
  for (const Uuid& id : {first, second}) EXPECT_FALSE(fs::exists(folder / (id.toString() + ".json")));
}

}  // namespace
}  // namespace mindloom
