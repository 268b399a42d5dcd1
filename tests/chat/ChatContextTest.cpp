/*
 * Checks ChatContext, which turns search hits into the context text of a chat prompt within a
 * character budget. The budget is chosen from the installed memory in gigabytes, and the per-hit
 * limit from the budget. Each hit becomes an entry: a header naming its similarity and source,
 * then its content cut to that limit. build joins entries in order until the next one would pass
 * the budget. Lengths are counted in characters, not bytes, as the accented cases show.
 */
#include "chat/ChatContext.h"

#include <gmock/gmock.h>

#include "platform/base/Graphemes.h"

namespace mindloom {
namespace {

using ::testing::StartsWith;

// The defaults give the header that the cases below rely on, "[Similarity: 50% | Source:
// notes.txt]\n", which is 38 characters long.
SearchResult hitWith(std::string content, std::optional<double> similarity = 0.5,
                     std::optional<std::string> sourceFile = "notes.txt") {
  SearchResult hit;
  hit.id = Uuid::random();
  hit.content = std::move(content);
  hit.similarity = similarity;
  hit.sourceFile = std::move(sourceFile);
  return hit;
}

// n times "é" written as "e" and a combining acute accent: n characters, 2n code points.
std::string accented(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "e\u0301";
  return text;
}

TEST(ChatContextTest, TheBudgetFollowsTheInstalledMemory) {
  // The budget steps up at 16, 32, 64 and 96 GB, and each step takes effect at its lower bound.
  // Unknown memory falls back to the smallest budget, 8000.
  const std::pair<std::optional<std::int64_t>, std::size_t> cases[] = {
      {std::nullopt, 8000}, {8, 8000},   {15, 8000},  {16, 12000}, {31, 12000},  {32, 16000},
      {63, 16000},          {64, 32000}, {95, 32000}, {96, 64000}, {192, 64000},
  };
  for (const auto& [memory, budget] : cases) {
    SCOPED_TRACE(memory ? std::to_string(*memory) + " GB" : "unknown");
    EXPECT_EQ(ChatContext::maxContextLength(memory), budget);
  }
  // The per-hit limit is 2000 for the 8000 budget and 3000 for every larger budget tested, up to
  // 64000.
  EXPECT_EQ(ChatContext::maxCharactersPerHit(8000), 2000u);
  EXPECT_EQ(ChatContext::maxCharactersPerHit(12000), 3000u);
  EXPECT_EQ(ChatContext::maxCharactersPerHit(64000), 3000u);
}

TEST(ChatContextTest, AnEntryNamesItsSimilarityAndSourceAndCutsItsContent) {
  struct Case {
    const char* name;
    SearchResult hit;
    std::string expected;
  };
  // 0.8765 rounds up to 88%, but 0.285f widened to double expects 28%. The percentage is therefore
  // rounded from the widened value, which lies just under 0.285. A cut adds "..." only when the
  // content passes the limit, so exactly 2000 characters stay whole.
  const Case cases[] = {
      {"rounded to a whole percent", hitWith("body", 0.8765), "[Similarity: 88% | Source: notes.txt]\nbody"},
      {"identical", hitWith("body", 1.0), "[Similarity: 100% | Source: notes.txt]\nbody"},
      {"a float score widened", hitWith("body", static_cast<double>(0.285f)),
       "[Similarity: 28% | Source: notes.txt]\nbody"},
      {"no similarity", hitWith("body", std::nullopt), "[Similarity: \u2014% | Source: notes.txt]\nbody"},
      {"no source file", hitWith("body", 0.5, std::nullopt), "[Similarity: 50% | Source: Unknown]\nbody"},
      {"content at the limit", hitWith(std::string(2000, 'x')),
       "[Similarity: 50% | Source: notes.txt]\n" + std::string(2000, 'x')},
      {"content past the limit", hitWith(std::string(2001, 'x')),
       "[Similarity: 50% | Source: notes.txt]\n" + std::string(2000, 'x') + "..."},
      {"characters, not bytes", hitWith(accented(2001)),
       "[Similarity: 50% | Source: notes.txt]\n" + accented(2000) + "..."},
  };
  // In the accented case, 2001 characters are 4002 code points; the cut to 2000 keeps each accent
  // with its letter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChatContext::entry(c.hit, 2000), c.expected);
  }
}

TEST(ChatContextTest, StopsAtTheFirstHitThatWouldOverflowTheBudget) {
  // Each entry is a 38-character header, 2000 characters and "...": 2041, and 2051 with its
  // allowance; a fourth would take the running length from 6153 to 8194.
  const std::string header = "[Similarity: 50% | Source: notes.txt]\n";
  ASSERT_EQ(header.size(), 38u);
  std::vector<SearchResult> hits(4, hitWith(std::string(2500, 'x')));
  hits.push_back(hitWith("short"));  // would fit, but comes after the one that did not

  const ChatContext context = ChatContext::build(hits, 8000);

  const std::string entry = header + std::string(2000, 'x') + "...";
  EXPECT_EQ(context.entryCount, 3u);
  EXPECT_TRUE(context.truncated);
  // The running length counts 10 more per entry than the entry's text. The text itself joins
  // entries with 7-character separators, so it is 3 × 2041 + 2 × 7 = 6137 characters.
  EXPECT_EQ(context.runningLength, 3 * (entry.size() + 10));
  EXPECT_EQ(context.text, entry + "\n\n---\n\n" + entry + "\n\n---\n\n" + entry);
  EXPECT_LE(platform::characterCount(context.text), 8000u);
}

TEST(ChatContextTest, NoHitGivesTheNoResultText) {
  // With no hit, the text is a fixed sentence rather than empty.
  const ChatContext context = ChatContext::build({}, 8000);
  EXPECT_EQ(context.text, "No relevant content found in the knowledge base for the query.");
  EXPECT_EQ(context.entryCount, 0u);
}

TEST(ChatContextTest, TheContextOfALargeBudgetTakesEveryHitThatFits) {
  // 3500 characters exceed the 3000 per-hit limit of a 32000 budget, so every entry is cut and
  // ends with "...".
  const std::vector<SearchResult> hits(10, hitWith(std::string(3500, 'y')));
  const ChatContext context = ChatContext::build(hits, 32000);
  // 3000 characters each, 3041 with the header and "...": ten take 30,510 of 32,000.
  EXPECT_EQ(context.entryCount, 10u);
  EXPECT_FALSE(context.truncated);
  EXPECT_THAT(context.text,
              StartsWith("[Similarity: 50% | Source: notes.txt]\n" + std::string(3000, 'y') + "..."));
}

}  // namespace
}  // namespace mindloom
