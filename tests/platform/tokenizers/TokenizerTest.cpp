/*
 * Tests the tokenizer by building tokenizer.json-style configs as nlohmann::json, serialising them
 * with dump() and loading them through fromJson or fromFile, then checking the ids that encode
 * returns for each text. Two builders supply the base configs: a BERT-style WordPiece tokenizer
 * with special added tokens, and a unigram tokenizer with a Metaspace pre-tokenizer. Other tests
 * change one part of a base config to cover the Whitespace pre-tokenizer, each prepend scheme,
 * byte fallback, and configs that must be rejected, whose error messages are matched by substring.
 */
#include "platform/tokenizers/Tokenizer.h"

#include <gmock/gmock.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/tokenizers/TokenizerError.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::platform::tokenizers {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;
using Json = nlohmann::json;

// One text and the exact id sequence it must encode to; an empty list means the text yields no
// tokens at all.
struct Case {
  const char* text;
  std::vector<std::int32_t> ids;
};

// SCOPED_TRACE tags any failure with the text being encoded, so a single loop still reports which
// case broke; ElementsAreArray checks both order and count.
void expectEncodings(const Tokenizer& tokenizer, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(tokenizer.encode(c.text), ElementsAreArray(c.ids));
  }
}

Json addedToken(int id, const char* content, bool lstrip = false) {
  return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", lstrip},
          {"rstrip", false}, {"normalized", false}, {"special", true}};
}

// A BERT-style uncased tokenizer over a vocabulary small enough to check by hand.
Json bertTokenizer() {
  // Ids are array positions ("[PAD]" is 0 and "naive" is 21), which is why maxTokenId returns 21
  // and "[UNK]" returns 1.
  const char* tokens[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]",  "[MASK]", "the",  "cat",  "sat",
                          "##s",   "un",    "##aff", "##able", ",",      ".",    "cafe", "中",
                          "国",    "hello", "!",     "world",  "—",      "naive"};
  Json vocabulary = Json::object();
  for (int id = 0; id < static_cast<int>(std::size(tokens)); ++id) vocabulary[tokens[id]] = id;
  // BertProcessing names [CLS] 2 and [SEP] 3, yet no expectation starts or ends with them, so
  // encode does not add them. max_input_chars_per_word is 12, so the 18-character
  // "unaffableunaffable" becomes one [UNK].
  return {{"version", "1.0"},
          {"added_tokens",
           {addedToken(0, "[PAD]"), addedToken(1, "[UNK]"), addedToken(2, "[CLS]"), addedToken(3, "[SEP]"),
            addedToken(4, "[MASK]")}},
          {"normalizer",
           {{"type", "BertNormalizer"},
            {"clean_text", true},
            {"handle_chinese_chars", true},
            {"strip_accents", nullptr},
            {"lowercase", true}}},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
          {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
          {"model",
           {{"type", "WordPiece"},
            {"unk_token", "[UNK]"},
            {"continuing_subword_prefix", "##"},
            {"max_input_chars_per_word", 12},
            {"vocab", vocabulary}}}};
}

// Worked case: "The cats sat." lowercases to "the cats sat", splits off "." (13), and "cats"
// becomes "cat" (6) plus "##s" (8), giving 5 6 8 7 13.
TEST(TokenizerTest, WordPieceSplitsBertNormalisedWords) {
  const Tokenizer tokenizer = Tokenizer::fromJson(bertTokenizer().dump());
  expectEncodings(tokenizer,
                  {
                      {"The cats sat.", {5, 6, 8, 7, 13}},
                      {"unaffable", {9, 10, 11}},
                      {"Café, HELLO!", {14, 12, 17, 18}},  // accents stripped, lower-cased, punctuation split
                      {"NAÏVE", {21}},
                      {"中国cat", {15, 16, 6}},       // each ideograph a word of its own
                      {"hello—world", {17, 20, 19}},  // Unicode punctuation splits too
                      {"catz", {1}},  // "cat" fits but "##z" does not: the whole word is unknown
                      {"the unaffableunaffable", {5, 1}},  // longer than max_input_chars_per_word
                      {"the\tcat\x01\n", {5, 6}},  // control characters dropped, tab and newline are spaces
                      {"cat\xFF", {6}},            // ill-formed UTF-8 reads as U+FFFD, which cleaning drops
                      {"", {}},
                      {" \t ", {}},
                  });
}

// Added tokens are matched on the text before normalisation, so exact "[MASK]" becomes 4, while
// "[mask]" goes through WordPiece as three words, none of them in the vocabulary.
TEST(TokenizerTest, FindsAddedTokensInTheRawTextOnly) {
  const Tokenizer tokenizer = Tokenizer::fromJson(bertTokenizer().dump());
  expectEncodings(tokenizer,
                  {
                      {"the [MASK] sat", {5, 4, 7}},
                      {"[CLS]cat[SEP]", {2, 6, 3}},
                      {"the [mask]", {5, 1, 1, 1}},  // not the token: lower-cased, then "[", "mask", "]"
                  });
  EXPECT_EQ(tokenizer.tokenToId("[MASK]"), 4);
  EXPECT_EQ(tokenizer.tokenToId("##able"), 11);
  EXPECT_EQ(tokenizer.tokenToId("dog"), std::nullopt);
  EXPECT_EQ(tokenizer.unknownTokenId(), 1);
  // The largest id in the vocabulary, not its size; both happen to be tied to the 22 tokens here.
  EXPECT_EQ(tokenizer.maxTokenId(), 21);
}

// The Whitespace pre-tokenizer splits into runs of letters and digits and runs of other symbols.
// "it's 3.5km?!" gives it ' s 3 . 5km ?!, which are ids 1 to 7; "5km" and "?!" each stay one
// piece.
TEST(TokenizerTest, WhitespacePreTokenizerSplitsWordsFromSymbols) {
  Json config = bertTokenizer();
  config["pre_tokenizer"] = {{"type", "Whitespace"}};
  // Replacing the vocabulary moves "[UNK]" to id 0, and unk_token still names it.
  config["model"]["vocab"] = {{"[UNK]", 0}, {"it", 1}, {"'", 2},   {"s", 3},
                              {"3", 4},     {".", 5},  {"5km", 6}, {"?!", 7}};
  const Tokenizer tokenizer = Tokenizer::fromJson(config.dump());
  expectEncodings(tokenizer, {{"it's 3.5km?!", {1, 2, 3, 4, 5, 6, 7}}});
}

// A SentencePiece-style unigram tokenizer: NFKC, then spaces become "▁" that starts each word.
Json unigramTokenizer(const char* prependScheme = "always", bool byteFallback = false) {
  // Each entry is [piece, score] and its id is its position (0 to 12). Scores add along a
  // segmentation, and the highest total wins.
  const Json vocabulary = Json::array({
      {"<unk>", 0.0},
      {"<mask>", 0.0},
      {"▁", -3.0},
      {"▁he", -2.0},
      {"llo", -2.0},
      {"▁hello", -3.5},
      {"h", -4.0},
      {"e", -4.0},
      {"l", -4.5},
      {"o", -4.5},
      {"▁world", -3.0},
      {"<0xC3>", -5.0},
      {"<0xA9>", -5.0},
  });
  // The mask has lstrip set, and the Metaspace prepend scheme is the parameter under test; NFKC is
  // the only normaliser in the sequence.
  return {{"added_tokens", {addedToken(1, "<mask>", /*lstrip=*/true)}},
          {"normalizer", {{"type", "Sequence"}, {"normalizers", {{{"type", "NFKC"}}}}}},
          {"pre_tokenizer",
           {{"type", "Sequence"},
            {"pretokenizers",
             {{{"type", "Metaspace"},
               {"replacement", "▁"},
               {"prepend_scheme", prependScheme},
               {"split", true}}}}}},
          {"model",
           {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocabulary}, {"byte_fallback", byteFallback}}}};
}

TEST(TokenizerTest, UnigramPicksTheMostLikelySegmentation) {
  const Tokenizer tokenizer = Tokenizer::fromJson(unigramTokenizer().dump());
  expectEncodings(tokenizer, {
                                 {"hello", {5}},        // ▁hello (-3.5) beats ▁he + llo (-4.0)
                                 {"hellollo", {5, 4}},  // ▁hello + llo (-5.5) beats ▁he + llo + llo (-6.0)
                                 {"hello world", {5, 10}},
                                 {"ｈｅｌｌｏ", {5}},   // NFKC folds the full-width letters
                                 {"helloxyz", {5, 0}},  // neighbouring unknown characters share one <unk>
                                 {"hello  world", {5, 2, 10}},  // the second space is a word of its own
                                 {"hello <mask>", {5, 1}},  // lstrip: the mask swallows the space before it
                                 {"<mask>hello", {1, 5}},  // "always" prepends "▁" after an added token too
                             });
  EXPECT_EQ(tokenizer.unknownTokenId(), 0);
}

TEST(TokenizerTest, UnigramPrependsOnlyToTheFirstSectionWhenAskedTo) {
  const Tokenizer first = Tokenizer::fromJson(unigramTokenizer("first").dump());
  expectEncodings(first, {{"hello", {5}}, {"<mask>hello", {1, 6, 7, 4}}});  // h e llo, no "▁"
  const Tokenizer never = Tokenizer::fromJson(unigramTokenizer("never").dump());
  expectEncodings(never, {{"hello", {6, 7, 4}}, {"hello world", {6, 7, 4, 10}}});
}

// With byte fallback, a character with no piece is spelled by <0xNN> pieces, but only when every
// one of its bytes has a piece. Otherwise the single unknown id 0 remains.
TEST(TokenizerTest, UnigramFallsBackToBytesItKnows) {
  const Tokenizer tokenizer = Tokenizer::fromJson(unigramTokenizer("never", /*byteFallback=*/true).dump());
  expectEncodings(tokenizer, {
                                 {"é", {11, 12}},  // U+00E9 is C3 A9
                                 {"ü", {0}},       // C3 BC: no <0xBC>, so the unknown token stays
                                 {"hé", {6, 11, 12}},
                             });
}

TEST(TokenizerTest, RejectsFilesItCannotHandle) {
  // Returns the BERT config with the value at a JSON pointer path replaced, so each case differs
  // from a valid file in one place only.
  const auto with = [](const char* pointer, Json value) {
    Json config = bertTokenizer();
    config[Json::json_pointer(pointer)] = std::move(value);
    return config.dump();
  };
  const struct {
    const char* name;
    std::string json;
    const char* reason;
  } cases[] = {
      {"not JSON", "{\"model\":", "not valid JSON"},
      {"no model", R"({"normalizer":null})", "tokenizer.json has no \"model\""},
      {"word-level model", with("/model/type", "WordLevel"), "unsupported model type 'WordLevel'"},
      {"precompiled normalizer", with("/normalizer", {{"type", "Precompiled"}}),
       "unsupported normalizer type 'Precompiled'"},
      {"digits pre-tokenizer", with("/pre_tokenizer", {{"type", "Digits"}}),
       "unsupported pre_tokenizer type 'Digits'"},
      {"unknown token not in the vocabulary", with("/model/unk_token", "<unk>"),
       "unk_token '<unk>' is not in the vocabulary"},
      {"negative id", with("/model/vocab/cat", -6), "token 'cat' has no valid id"},
      {"unigram unk_id outside the vocabulary",
       [] {
         Json config = unigramTokenizer();
         // 13 equals the number of vocabulary entries, which is one past the last valid id.
         config["model"]["unk_id"] = 13;
         return config.dump();
       }(),
       "\"unk_id\" is not an id of its vocabulary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is matched by substring, so a prefix such as the file name that fromFile adds
    // does not break these cases.
    EXPECT_THAT([&] { Tokenizer::fromJson(c.json); }, ThrowsMessage<TokenizerError>(HasSubstr(c.reason)));
  }
}

TEST(TokenizerTest, LoadsFilesAndNamesTheFileInErrors) {
  mindloom::testing::TemporaryFolder folder;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before fromFile reads it.
  std::ofstream(folder / "tokenizer.json") << bertTokenizer().dump();
  EXPECT_THAT(Tokenizer::fromFile(folder / "tokenizer.json").encode("the cat"), ElementsAreArray({5, 6}));
  std::ofstream(folder / "broken.json") << R"({"model":{"type":"WordLevel"}})";
  EXPECT_THAT([&] { Tokenizer::fromFile(folder / "broken.json"); },
              ThrowsMessage<TokenizerError>(HasSubstr("broken.json: unsupported model type 'WordLevel'")));
  // A directory is rejected with its own message rather than with a JSON parse error.
  EXPECT_THAT([&] { Tokenizer::fromFile(folder.path()); },
              ThrowsMessage<TokenizerError>(HasSubstr("is not a readable regular file")));
}

}  // namespace
}  // namespace mindloom::platform::tokenizers
