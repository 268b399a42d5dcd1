#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "platform/tokenizers/Tokenizer.h"
#include "platform/tokenizers/TokenizerError.h"
#include "platform/tokenizers/detail/TokenTrie.h"

// Tokenizer files come from the network, so no file may make encoding slower than linear in
// the text. These tests build hostile files and check the work done through deterministic
// counts (trie steps) or designed errors; none measures time. With the quadratic and cubic
// searches that came before, the 64 KB inputs below took hours.

namespace mindloom::platform::tokenizers {
namespace {

using detail::TokenTrie;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAreArray;
using Json = nlohmann::json;

constexpr std::size_t kLongEntryBytes = 64 * 1024;

Json addedToken(int id, const std::string& content) {
  return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"special", true}};
}

Json unigramModel(const std::string& longEntry) {
  return {{"type", "Unigram"},
          {"unk_id", 0},
          {"vocab", Json::array({Json::array({"<unk>", 0.0}), Json::array({"a", -1.0}),
                                 Json::array({longEntry, -0.5})})}};
}

Json wordPieceModel(const std::string& longEntry) {
  return {{"type", "WordPiece"},
          {"unk_token", "[UNK]"},
          {"max_input_chars_per_word", 1 << 30},
          {"vocab", {{"[UNK]", 0}, {"a", 1}, {"##a", 2}, {longEntry, 3}}}};
}

// A byte-level-free BPE that knows only "a": its work is no trie walk, so the steps counted
// around it are the added-token search's.
Json plainBpeModel() { return {{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", Json::array()}}; }

std::vector<std::int32_t> repeated(std::int32_t id, std::size_t count) { return std::vector(count, id); }

// Each way a vocabulary is searched, with an entry that a text of "a" follows all along and
// that then ends in something else: every walk from every byte goes as deep as the trie lets.
struct LongEntryCase {
  const char* name;
  Json (*file)(std::size_t entryBytes);
  std::vector<std::int32_t> (*ids)(std::size_t textBytes);
};
const LongEntryCase kLongEntryCases[] = {
    {"unigram",
     [](std::size_t entryBytes) {
       return Json{{"model", unigramModel(std::string(entryBytes - 1, 'a') + "b")}};
     },
     [](std::size_t textBytes) { return repeated(1, textBytes); }},
    {"word piece",
     [](std::size_t entryBytes) {
       return Json{{"model", wordPieceModel("##" + std::string(entryBytes - 3, 'a') + "b")}};
     },
     [](std::size_t textBytes) {
       std::vector<std::int32_t> ids = repeated(2, textBytes);
       ids.front() = 1;
       return ids;
     }},
    {"added tokens",
     [](std::size_t entryBytes) {
       const std::string stem(entryBytes - 1, 'a');
       return Json{{"added_tokens", {addedToken(1, stem + "b"), addedToken(2, stem + "c")}},
                   {"model", plainBpeModel()}};
     },
     [](std::size_t textBytes) { return repeated(0, textBytes); }},
};

TEST(EncodingBoundsTest, LongVocabularyEntriesCostAtMostTheBoundPerByte) {
  const std::string text(kLongEntryBytes, 'a');
  for (const LongEntryCase& c : kLongEntryCases) {
    for (const std::size_t entryBytes : {TokenTrie::kMaxTokenBytes, kLongEntryBytes}) {
      SCOPED_TRACE(std::string(c.name) + ", entry of " + std::to_string(entryBytes) + " bytes");
      const Tokenizer tokenizer = Tokenizer::fromJson(c.file(entryBytes).dump());
      const std::uint64_t before = TokenTrie::stepsOnThisThread();
      EXPECT_EQ(tokenizer.encode(text), c.ids(text.size()));
      EXPECT_LE(TokenTrie::stepsOnThisThread() - before, text.size() * TokenTrie::kMaxTokenBytes);
    }
  }
}

TEST(EncodingBoundsTest, EntriesUpToTheBoundAreFoundAndLongerOnesAreNot) {
  const std::string atBound(TokenTrie::kMaxTokenBytes, 'a');
  const std::string pastBound(TokenTrie::kMaxTokenBytes + 1, 'a');
  Json unigram = unigramModel(atBound);
  unigram["vocab"].push_back(Json::array({pastBound, -0.5}));
  Json wordPiece = wordPieceModel(atBound);
  wordPiece["vocab"][pastBound] = 4;
  const struct {
    const char* name;
    Json file;
    std::vector<std::int32_t> atBoundIds;    // of the text of the entry at the bound
    std::vector<std::int32_t> pastBoundIds;  // of the text of the entry past it, in any order
  } cases[] = {
      {"unigram", {{"model", unigram}}, {2}, {2, 1}},
      {"word piece", {{"model", wordPiece}}, {3}, {3, 2}},
      {"added tokens",
       {{"added_tokens", {addedToken(1, atBound), addedToken(2, pastBound)}}, {"model", plainBpeModel()}},
       {1},
       {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer tokenizer = Tokenizer::fromJson(c.file.dump());
    EXPECT_THAT(tokenizer.encode(atBound), ElementsAreArray(c.atBoundIds));
    EXPECT_THAT(tokenizer.encode(pastBound), UnorderedElementsAreArray(c.pastBoundIds));
  }
}

// ---- Pre-tokenizers

// Each space becomes the replacement: one of a few kilobytes made 16 KB of spaces 64 MB of
// text and 67 million ids.
TEST(EncodingBoundsTest, AMetaspaceReplacementIsOneCharacter) {
  const auto withReplacement = [](const std::string& replacement) {
    return Json{
        {"pre_tokenizer",
         {{"type", "Metaspace"}, {"replacement", replacement}, {"prepend_scheme", "never"}, {"split", true}}},
        {"model", {{"type", "BPE"}, {"vocab", {{"▁", 0}, {"a", 1}}}, {"merges", Json::array()}}}}
        .dump();
  };
  EXPECT_THAT(Tokenizer::fromJson(withReplacement("▁")).encode("a a"), ElementsAreArray({1, 0, 1}));
  for (const std::string& replacement :
       {std::string("▁▁"), std::string(4096, '_'), std::string(" "), std::string()}) {
    SCOPED_TRACE(replacement.substr(0, 8));
    EXPECT_THAT([&] { Tokenizer::fromJson(withReplacement(replacement)); },
                ThrowsMessage<TokenizerError>(HasSubstr("\"replacement\" must be a non-space character")));
  }
}

// ---- Pre-tokenizer patterns

// A tokenizer that splits by `pattern` and knows the bytes "a" to "d" and "-"; "a-" is merged
// first, so the pieces the split makes show in the ids.
Json splitTokenizer(const Json& pattern) {
  return {{"pre_tokenizer",
           {{"type", "Split"}, {"pattern", pattern}, {"behavior", "Isolated"}, {"invert", false}}},
          {"model",
           {{"type", "BPE"},
            {"vocab", {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}, {"-", 4}, {"a-", 5}, {"--", 6}}},
            {"merges", {"a -", "- -"}}}}};
}

TEST(EncodingBoundsTest, SplitsByLiteralStrings) {
  const Tokenizer tokenizer = Tokenizer::fromJson(splitTokenizer({{"String", "--"}}).dump());
  EXPECT_THAT(tokenizer.encode("a--b"), ElementsAreArray({0, 6, 1}));  // not "a-" "-" "b"
  EXPECT_THAT(tokenizer.encode("a-b"), ElementsAreArray({5, 1}));
}

}  // namespace
}  // namespace mindloom::platform::tokenizers
