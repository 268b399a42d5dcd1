#include "vectorstore/BM25Index.h"

#include <gmock/gmock.h>

#include <cmath>
#include <map>
#include <random>

namespace semblant {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

BM25Document doc(const std::string& text) { return BM25Document(Uuid::random(), text, Timestamp()); }

std::vector<std::string> texts(const std::vector<BM25Hit>& hits) {
  std::vector<std::string> result;
  for (const BM25Hit& hit : hits) result.push_back(hit.document.text);
  return result;
}

TEST(BM25TokenizerTest, SplitsFoldsAndLowerCases) {
  const struct {
    const char* text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"Café-Crème, 2024!", {"cafe", "creme", "2024"}},
      {"don't STOP", {"don", "t", "stop"}},
      {"snake_case a+b", {"snake", "case", "a", "b"}},
      {"東京都庁 は", {"東京都庁", "は"}},
      {"ÅNGSTRÖM naïve", {"angstrom", "naive"}},
      {"Ⅻ ½ ٣", {"ⅻ", "½", "٣"}},  // letter, other and decimal numbers are alphanumeric
      {"한국어 텍스트", {"한국어", "텍스트"}},
      {"  ...!? ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenize(c.text), c.tokens);
  }
}

TEST(BM25IndexTest, ScoresTheWorkedExample) {
  const BM25Index index({doc("apple pie"), doc("banana bread"), doc("cherry tart")}, 1.2f, 0.75f);
  const auto hits = index.search("Apple", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].document.text, "apple pie");
  EXPECT_FLOAT_EQ(hits[0].score, std::log(5.0f / 3.0f));  // about 0.511
  // A repeated query word counts once per occurrence.
  EXPECT_FLOAT_EQ(index.search("apple apple", 10)[0].score, 2 * hits[0].score);
}

TEST(BM25IndexTest, TermsInHalfTheDocumentsOrMoreNeverRaiseAScore) {
  EXPECT_THAT(BM25Index({doc("lonely words")}, 1.2f, 0.75f).search("lonely", 5), IsEmpty());
  EXPECT_THAT(BM25Index({doc("apple pie"), doc("banana")}, 1.2f, 0.75f).search("apple", 5), IsEmpty());
  // "tart" is in two of three documents: it lowers the score of a document it matches.
  const BM25Index index({doc("apple tart"), doc("apple pie tart"), doc("cherry")}, 1.2f, 0.75f);
  EXPECT_THAT(index.search("tart", 5), IsEmpty());
}

TEST(BM25IndexTest, AnEmptyDocumentUnderFullLengthNormalisationIsNeverReturned) {
  // With b = 1 a document without tokens scores 0/0; the others keep their order.
  const BM25Index index({doc("!!!"), doc("apple pie"), doc("apple"), doc("banana"), doc("cherry")}, 1.2f,
                        1.0f);
  EXPECT_THAT(texts(index.search("apple", 10)), ElementsAre("apple", "apple pie"));
}

TEST(BM25IndexTest, KeepsFrequenciesCurrentThroughChanges) {
  const BM25Document first = doc("apple pie");
  BM25Index index({first, doc("banana bread")}, 1.2f, 0.75f);
  EXPECT_EQ(index.documentFrequency("apple"), 1);

  index.addDocument(BM25Document(first.id, "cherry cherry tart", {}));  // replaces: same id
  EXPECT_EQ(index.count(), 2);
  EXPECT_EQ(index.documentFrequency("apple"), 0);
  EXPECT_EQ(index.documentFrequency("cherry"), 1);
  EXPECT_FLOAT_EQ(index.averageDocumentLength(), 2.5f);

  index.removeDocument(first.id);
  EXPECT_EQ(index.documentFrequency("cherry"), 0);
  EXPECT_FALSE(index.containsDocument(first.id));
  index.removeDocument(Uuid::random());  // unknown: ignored
  EXPECT_EQ(index.count(), 1);

  index.clear();
  EXPECT_EQ(index.count(), 0);
  EXPECT_EQ(index.averageDocumentLength(), 0.0f);
  EXPECT_THAT(index.search("banana", 5), IsEmpty());
}

TEST(BM25IndexTest, ABuildKeepsTheLaterOfTwoDocumentsWithOneIdentifier) {
  const Uuid id = Uuid::random();
  const BM25Index index({BM25Document(id, "apple", {}), BM25Document(id, "apple banana", {}), doc("x")}, 1.2f,
                        0.75f);
  EXPECT_EQ(index.count(), 2);
  EXPECT_EQ(index.documentFrequency("apple"), 1);
  EXPECT_FLOAT_EQ(index.averageDocumentLength(), 1.5f);
}

TEST(BM25IndexTest, TopKCutsTheRankedList) {
  const BM25Index index(
      {doc("apple"), doc("apple apple pie crust"), doc("banana"), doc("cherry"), doc("date")}, 1.2f, 0.75f);
  EXPECT_THAT(index.search("apple", 0), IsEmpty());
  EXPECT_THAT(texts(index.search("apple", 1)), ElementsAre("apple"));
  EXPECT_EQ(index.search("apple", 100).size(), 2u);
}

// The textbook pass over every document, in the exact float grouping; the index must give the
// same numbers through its postings.
std::map<std::string, float> fullPassScores(const std::vector<BM25Document>& documents,
                                            const std::string& query, float k1, float b) {
  std::map<std::string, int> df;
  std::vector<std::vector<std::string>> tokens;
  long total = 0;
  for (const auto& d : documents) {
    tokens.push_back(tokenize(d.text));
    total += static_cast<long>(tokens.back().size());
    std::set<std::string> distinct(tokens.back().begin(), tokens.back().end());
    for (const auto& term : distinct) ++df[term];
  }
  const float n = static_cast<float>(documents.size());
  const float avgdl = static_cast<float>(total) / n;
  std::map<std::string, float> scores;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    std::map<std::string, int> tf;
    for (const auto& t : tokens[i]) ++tf[t];
    const float len = static_cast<float>(tokens[i].size());
    float score = 0;
    for (const auto& q : tokenize(query)) {
      const float d = static_cast<float>(df.count(q) ? df[q] : 0);
      const float idf = std::log(std::max(1e-9f, ((n - d) + 0.5f) / (d + 0.5f)));
      const float f = static_cast<float>(tf.count(q) ? tf[q] : 0);
      score += (((k1 + 1) * f) / ((((len * b) / std::max(1e-9f, avgdl)) + (1 - b)) * k1 + f)) * idf;
    }
    if (score > 0) scores[documents[i].text] = score;
  }
  return scores;
}

TEST(BM25IndexTest, ScoresEqualAFullPassOverEveryDocument) {
  std::mt19937 random(7);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"};
  std::vector<BM25Document> documents;
  for (int i = 0; i < 60; ++i) {
    std::string text = "doc" + std::to_string(i);  // unique, so scores are keyed by text
    const int length = static_cast<int>(random() % 12);
    for (int w = 0; w < length; ++w) text += " " + words[random() % (random() % 2 ? 3 : words.size())];
    documents.push_back(doc(text));
  }
  BM25Index index(documents, 1.2f, 0.75f);
  for (const std::string query : {"theta", "eta zeta zeta", "alpha theta", "delta eps doc7"}) {
    SCOPED_TRACE(query);
    const auto expected = fullPassScores(documents, query, 1.2f, 0.75f);
    const auto hits = index.search(query, 1000);
    ASSERT_EQ(hits.size(), expected.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].score, expected.at(hits[i].document.text));  // bit for bit
      if (i > 0) {
        EXPECT_GE(hits[i - 1].score, hits[i].score);
      }
    }
  }
}

// A store's list is indexed in parallel pieces; the result must be the index a document-by-
// document build makes. The list spans several batches of pieces, holds a text cut into
// several pieces, terms first met in a later batch, and two documents with one identifier.
TEST(BM25IndexTest, ABuildFromAStoredListScoresAsAFullPass) {
  std::mt19937 random(11);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "Éta", "theta"};
  DocumentSnapshot stored;
  auto store = [&](const Uuid& id, std::string text) {
    stored.push_back(std::make_shared<const SemblantDocument>(id, std::move(text), std::vector<float>{1.0f}));
  };
  for (int i = 0; i < 9000; ++i) {
    std::string text = "doc" + std::to_string(i);
    const int length = static_cast<int>(random() % 6);
    for (int w = 0; w < length; ++w) text += " " + words[random() % words.size()];
    if (i > 8500) text += " late" + std::to_string(i % 7);
    store(Uuid::random(), std::move(text));
  }
  std::string longText = "doclong";
  while (longText.size() < (4u << 20) + 4096) longText += " " + words[random() % words.size()];
  longText += " omega";
  store(Uuid::random(), longText);
  const Uuid repeated = Uuid::random();
  store(repeated, "docfirst alpha alpha");
  store(Uuid::random(), "");
  store(repeated, "docsecond theta omega");

  std::vector<BM25Document> expectedDocuments;
  for (const SharedDocument& document : stored)
    if (document->text != "docfirst alpha alpha") expectedDocuments.push_back(BM25Document(*document));
  // The file storage hands out its list in identifier order, the two with one identifier next
  // to each other; any other order must give the same index.
  DocumentSnapshot inIdentifierOrder = stored;
  std::ranges::stable_sort(inIdentifierOrder, {},
                           [](const SharedDocument& document) { return document->id; });
  for (const DocumentSnapshot* list : {&stored, &inIdentifierOrder}) {
    SCOPED_TRACE(list == &stored ? "as stored" : "in identifier order");
    const BM25Index index(*list, 1.2f, 0.75f);
    EXPECT_EQ(index.count(), static_cast<std::int64_t>(expectedDocuments.size()));
    EXPECT_EQ(index.averageDocumentLength(),
              BM25Index(expectedDocuments, 1.2f, 0.75f).averageDocumentLength());
    for (const std::string query : {"eta zeta zeta", "omega late3", "docfirst doclong"}) {
      SCOPED_TRACE(query);
      const auto expected = fullPassScores(expectedDocuments, query, 1.2f, 0.75f);
      const auto hits = index.search(query, 100000);
      ASSERT_EQ(hits.size(), expected.size());
      for (const BM25Hit& hit : hits) EXPECT_EQ(hit.score, expected.at(hit.document.text));
    }
  }
}

// Tokens never span white space, so a long text tokenized in blocks gives what its words
// give one by one, whichever of them are ASCII.
TEST(BM25TokenizerTest, ALongTextGivesTheTokensOfItsWords) {
  const std::vector<std::string> words = {"Plain", "ΟΔΟΣ",  "ΟΔΟΣ.", "naïve", "東京都庁",
                                          "x_y",   "don't", "Σ",     "a1b2"};
  std::mt19937 random(3);
  std::string text;
  std::vector<std::string> expected;
  while (text.size() < (300u << 10)) {
    const std::string& word = words[random() % words.size()];
    text += word;
    text += random() % 5 ? " " : "\n";
    for (std::string& token : tokenize(word)) expected.push_back(std::move(token));
  }
  EXPECT_EQ(tokenize(text), expected);
}

}  // namespace
}  // namespace semblant
