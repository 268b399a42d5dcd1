/*
 * Tests how media links come from a node's metadata, and how search results compare and hash. A
 * helper builds a throwaway document node from a metadata map and reduces MediaURL::list to url
 * and type pairs, so a table of cases can be checked. Two list calls on the same node give unequal
 * lists that share their urls. SearchResult equality and hashing see every field, yet treat zero
 * and negative zero alike.
 */
#include <gmock/gmock.h>

#include <unordered_set>

#include "model/GraphNode.h"
#include "model/MediaURL.h"
#include "model/SearchResult.h"

namespace mindloom {
namespace {

using Links = std::vector<std::pair<std::string, MediaType>>;

// Keeps only url and media type, so expectations don't depend on whatever else makes two listings
// of one node unequal.
Links linksOf(std::map<std::string, std::string> metadata) {
  GraphNode node{Uuid::random(), "n", NodeType::Document, {}, {std::move(metadata)}};
  Links links;
  for (const MediaURL& link : MediaURL::list(node)) links.emplace_back(link.url, link.mediaType);
  return links;
}

TEST(MediaURLTest, DerivesLinksFromNodeMetadata) {
  const struct {
    const char* name;
    std::map<std::string, std::string> metadata;
    Links expected;
  } cases[] = {
      {"empty", {}, {}},
      {"other keys only", {{"filePath", "/a"}}, {}},
      {"list", {{"images", "a.png, b.png"}}, {{"a.png", MediaType::Image}, {"b.png", MediaType::Image}}},
      {"empty piece dropped",
       {{"images", "a.png,,b.png"}},
       {{"a.png", MediaType::Image}, {"b.png", MediaType::Image}}},
      {"blank piece kept empty",
       {{"images", "a.png, ,b.png"}},
       {{"a.png", MediaType::Image}, {"", MediaType::Image}, {"b.png", MediaType::Image}}},
      {"empty list", {{"images", ""}}, {}},
      {"unicode blanks and tabs trimmed, line breaks kept",
       {{"images", "\u3000\ta.png\u00A0,\nb.png"}},
       {{"a.png", MediaType::Image}, {"\nb.png", MediaType::Image}}},
      {"single links untrimmed", {{"image_url", " a.png "}}, {{" a.png ", MediaType::Image}}},
      {"all keys in order",
       {{"images", "x.png"}, {"file_url", "f.pdf"}, {"video_url", "v.mp4"}, {"image_url", "i.png"}},
       {{"i.png", MediaType::Image},
        {"v.mp4", MediaType::Video},
        {"f.pdf", MediaType::Document},
        {"x.png", MediaType::Image}}},
  };
  for (const auto& c : cases) {
    // Names the failing case, since every row shares the one EXPECT_EQ below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linksOf(c.metadata), c.expected);
  }
}

TEST(MediaURLTest, EveryListGetsFreshIdsSoResultsDiffer) {
  GraphNode node{Uuid::random(), "n", NodeType::Document, {}, {{{"image_url", "a.png"}}}};
  const auto first = MediaURL::list(node), second = MediaURL::list(node);
  EXPECT_NE(first, second);
  // Equal urls show the inequality above comes from something other than the link.
  EXPECT_EQ(first[0].url, second[0].url);
}

TEST(SearchResultTest, EqualityCoversEveryField) {
  const SearchResult base{
      Uuid::random(), "text",       {Uuid::random(), "kb", {}, {}, 768}, std::nullopt, NodeType::Document, {},
      "a.pdf",        "/home/a.pdf"};
  SearchResult zeroScore = base;
  zeroScore.similarity = 0.0;
  SearchResult negativeZero = zeroScore;
  // Under IEEE rules -0.0 == 0.0, so these two must compare equal and hash alike.
  negativeZero.similarity = -0.0;
  SearchResult otherSource = base;
  // Changes only a nested field, so equality must reach into the source.
  otherSource.source.embeddingDimension = 384;
  SearchResult noPath = base;
  noPath.fullFilePath.reset();

  // Base has no score (nullopt), so an absent score differs from a zero one.
  EXPECT_NE(base, zeroScore);
  EXPECT_NE(base, otherSource);
  EXPECT_NE(base, noPath);
  EXPECT_EQ(zeroScore, negativeZero);
  EXPECT_EQ(std::hash<SearchResult>{}(zeroScore), std::hash<SearchResult>{}(negativeZero));
  // Base counts once despite appearing twice; zeroScore and otherSource each differ from it,
  // giving 3.
  EXPECT_EQ((std::unordered_set<SearchResult>{base, base, zeroScore, otherSource}.size()), 3u);
}

}  // namespace
}  // namespace mindloom
