/*
 * Checks each stage of a tokenizer.json pipeline on its own: every test builds a small config with
 * nlohmann::json, loads it through Tokenizer::fromJson and compares what encode, encodePair,
 * decode or a StreamingDecoder give with expected values. spellingTokenizer is the common base:
 * its byte-fallback BPE gives each byte the id equal to that byte, so spelled() turns ids back
 * into readable text that shows exactly what the normalizer and pre-tokenizer produced, with "|"
 * at piece ends when asked. templateTokenizer and sentencePieceTokenizer build on the same idea
 * for post-processor templates and decoders. Later tests cover clean-up of tokenization spaces,
 * the config file read beside tokenizer.json, refusal of deeply nested Sequences and whether a
 * text may be cut at white space and encoded in parts. Most tests are tables of cases whose
 * SCOPED_TRACE names the failing case.
 */
#include <gmock/gmock.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/tokenizers/StreamingDecoder.h"
#include "platform/tokenizers/Tokenizer.h"
#include "platform/tokenizers/TokenizerError.h"
#include "tests/fixtures/TemporaryFolder.h"

// The stages of tokenizer.json one at a time, each on a file small enough to check by hand.

namespace mindloom::platform::tokenizers {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using Json = nlohmann::json;
using Ids = std::vector<std::int32_t>;

// Above the 256 byte ids, so spelled() prints it as "[300]" and never mistakes it for a byte.
constexpr std::int32_t kMarker = 300;  // the added token "<x>"

// All flags false except special, so the content is matched as written, and decode with
// skipSpecialTokens drops it, as the decoder cases with "<s>" and "</s>" expect.
Json addedToken(int id, const char* content) {
  return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"special", true}};
}

// Formats a byte as "<0x" plus two upper-case hex digits plus ">", e.g. 10 gives "<0x0A>"; the
// longest name, "<0xFF>", is 6 characters plus the terminator, within the 8 bytes.
std::string byteToken(int byte) {
  char name[8];
  std::snprintf(name, sizeof name, "<0x%02X>", byte);
  return name;
}

// A model that spells out what reaches it: each byte becomes its "<0xNN>" token, whose id is
// the byte, and with `markPieces` the last character of every piece carries the suffix "|",
// so that the ids read back as the pre-tokenized pieces, each followed by "|".
Json spellingTokenizer(Json normalizer, Json preTokenizer, bool markPieces) {
  // Maps every byte name to that byte's value, so ids 0 to 255 stand for the bytes themselves.
  Json vocabulary = Json::object();
  for (int byte = 0; byte < 256; ++byte) vocabulary[byteToken(byte)] = byte;
  // No merges, so BPE never joins anything and each character falls back to its UTF-8 bytes.
  Json model = {{"type", "BPE"}, {"vocab", vocabulary}, {"merges", Json::array()}, {"byte_fallback", true}};
  if (markPieces) model["end_of_word_suffix"] = "|";
  return {{"added_tokens", {addedToken(kMarker, "<x>")}},
          {"normalizer", std::move(normalizer)},
          {"pre_tokenizer", std::move(preTokenizer)},
          {"model", model},
          {"decoder", {{"type", "ByteFallback"}}}};
}

// The ids as text: bytes as themselves, the added token as "[300]".
std::string spelled(const std::vector<std::int32_t>& ids) {
  // Appending each id below 256 as one char reassembles multi-byte UTF-8, so three byte ids of "▁"
  // print as "▁" again; any other id prints in brackets.
  std::string text;
  for (const std::int32_t id : ids)
    text += id < 256 ? std::string(1, static_cast<char>(id)) : "[" + std::to_string(id) + "]";
  return text;
}

// The cast through unsigned char makes bytes from 0x80 up give ids 128 to 255 instead of negative
// numbers; with spellingTokenizer these ids decode back to the same bytes.
std::vector<std::int32_t> bytesOf(std::string_view text) {
  std::vector<std::int32_t> ids;
  for (const char c : text) ids.push_back(static_cast<unsigned char>(c));
  return ids;
}

// One input text and the spelled() output expected for it.
struct Spelling {
  const char* text;
  const char* expected;
};

// A named stage config and the texts run through it.
struct StageCase {
  const char* name;
  Json config;
  std::vector<Spelling> spellings;
};

// Each case puts only its normalizer into a spellingTokenizer without pre-tokenizer or piece
// marks, so the spelled ids are the normalized text itself, added tokens shown as "[300]".
TEST(TokenizerPipelineTest, NormalizersRewriteTheText) {
  // Replaces each space on its own, not runs, so "a b  c" gets two markers between b and c.
  const Json replaceSpaces = {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "▁"}};
  const Json prepend = {{"type", "Prepend"}, {"prepend", "▁"}};
  const StageCase cases[] = {
      {"Replace a string", replaceSpaces, {{"a b  c", "a▁b▁▁c"}}},
      {"Replace a regular expression",
       {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}},
       {{"a \t\n b\n", "a b "}}},
      {"Prepend, even before a marker already there",
       prepend,
       {{"hi", "▁hi"}, {"▁hi", "▁▁hi"}, {"hi<x>", "▁hi[300]"}, {"<x>", "[300]"}, {"<x>hi", "[300]▁hi"}}},
      {"Llama 2: Prepend, then spaces become markers",
       {{"type", "Sequence"}, {"normalizers", {prepend, replaceSpaces}}},
       {{" Hello world", "▁▁Hello▁world"}, {"a<x> b", "▁a[300]▁▁b"}}},
      {"Strip both ends",
       {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}},
       {{" \thi there\u3000", "hi there"}}},
      {"Strip the left end",
       {{"type", "Strip"}, {"strip_left", true}, {"strip_right", false}},
       {{"  hi  ", "hi  "}}},
      {"Strip the right end",
       {{"type", "Strip"}, {"strip_left", false}, {"strip_right", true}},
       {{"  hi  ", "  hi"}}},
      {"Lowercase with final sigma and dotted I",
       {{"type", "Lowercase"}},
       {{"HeLLo ΑΣ ΣΑΣ", "hello ας σας"}, {"İ", "i\u0307"}}},
      {"NFKC", {{"type", "NFKC"}}, {{"ｈｅｌｌｏ ① ﬁ", "hello 1 fi"}}},
      {"NFC", {{"type", "NFC"}}, {{"e\u0301", "é"}}},
      {"nested Sequences",
       {{"type", "Sequence"},
        {"normalizers", {{{"type", "Sequence"}, {"normalizers", {{{"type", "Lowercase"}}}}}, replaceSpaces}}},
       {{"A B", "a▁b"}}},
  };
  // A fresh tokenizer per case, because the normalizer is fixed at load time.
  for (const StageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer tokenizer = Tokenizer::fromJson(spellingTokenizer(c.config, nullptr, false).dump());
    for (const Spelling& s : c.spellings) {
      SCOPED_TRACE(s.text);
      // Default options: neither BOS nor template, so only the normalizer shapes the ids.
      EXPECT_EQ(spelled(tokenizer.encode(s.text)), s.expected);
    }
  }
}

// Pre-tokenizers alone, with markPieces on, so every piece the stage makes ends with "|" in the
// spelled output.
TEST(TokenizerPipelineTest, PreTokenizersCutTheTextIntoPieces) {
  // invert defaults to false; only the inverted cases pass true.
  const auto split = [](Json pattern, const char* behavior, bool invert = false) {
    return Json{
        {"type", "Split"}, {"pattern", std::move(pattern)}, {"behavior", behavior}, {"invert", invert}};
  };
  const Json dash = {{"String", "-"}};
  const Json digits = {{"Regex", "\\d+"}};
  // Builds a Metaspace pre-tokenizer with the given prepend scheme and whether it splits at each
  // marker.
  const auto metaspace = [](const char* scheme, bool split) {
    return Json{{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", scheme}, {"split", split}};
  };
  // Removed drops both dashes of "--" and leaves no empty piece; Contiguous keeps "--" as one
  // piece; MergedWithNext on "a-" leaves the final "-" alone, having nothing to join. With
  // Metaspace splitting, "hello  world" gives a lone "▁" for the second space, " hi" gets no extra
  // prefix because its space already became one, and "first" prefixes only the text's start, not
  // the part after "<x>". add_prefix_space false behaves as the "never" scheme.
  const StageCase cases[] = {
      // The example of the format's documentation.
      {"Removed", split(dash, "Removed"), {{"the-final--countdown", "the|final|countdown|"}}},
      {"Isolated", split(dash, "Isolated"), {{"the-final--countdown", "the|-|final|-|-|countdown|"}}},
      {"MergedWithPrevious",
       split(dash, "MergedWithPrevious"),
       {{"the-final--countdown", "the-|final-|-|countdown|"}, {"-a", "-|a|"}}},
      {"MergedWithNext",
       split(dash, "MergedWithNext"),
       {{"the-final--countdown", "the|-final|-|-countdown|"}, {"a-", "a|-|"}}},
      {"Contiguous", split(dash, "Contiguous"), {{"the-final--countdown", "the|-|final|--|countdown|"}}},
      // With invert the pattern matches what is kept; the text between is the delimiter.
      {"inverted Removed (GPT-4o)", split(digits, "Removed", true), {{"ab12cd3", "12|3|"}}},
      {"inverted Isolated", split(digits, "Isolated", true), {{"ab12cd3", "ab|12|cd|3|"}}},
      {"inverted MergedWithPrevious", split(digits, "MergedWithPrevious", true), {{"ab12cd3", "ab|12cd|3|"}}},
      {"inverted Contiguous", split({{"Regex", "\\d"}}, "Contiguous", true), {{"a12b", "a|12|b|"}}},
      {"Metaspace always, split",
       metaspace("always", true),
       {{"hello  world", "▁hello|▁|▁world|"}, {"hi<x>hi", "▁hi|[300]▁hi|"}, {" hi", "▁hi|"}}},
      {"Metaspace always, not split", metaspace("always", false), {{"hello world", "▁hello▁world|"}}},
      {"Metaspace first",
       metaspace("first", true),
       {{"hi there", "▁hi|▁there|"}, {"hi<x>hi", "▁hi|[300]hi|"}}},
      {"Metaspace never", metaspace("never", true), {{"hello world", "hello|▁world|"}}},
      {"Metaspace of older files without a prefix space",
       {{"type", "Metaspace"}, {"replacement", "▁"}, {"add_prefix_space", false}},
       {{"hello world", "hello|▁world|"}}},
      {"Sequence of Splits",
       {{"type", "Sequence"}, {"pretokenizers", {split(digits, "Isolated"), split(dash, "MergedWithNext")}}},
       {{"a-b12-c", "a|-b|12|-c|"}}},
  };
  for (const StageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // nullptr leaves the normalizer out, so the pre-tokenizer sees the raw text.
    const Tokenizer tokenizer = Tokenizer::fromJson(spellingTokenizer(nullptr, c.config, true).dump());
    for (const Spelling& s : c.spellings) {
      SCOPED_TRACE(s.text);
      EXPECT_EQ(spelled(tokenizer.encode(s.text)), s.expected);
    }
  }
}

// A text of several megabytes, as a file to embed is, gives the ids its words give one by one
// where the pipeline cuts at every space; where a stage looks across spaces (a prefix for the
// whole text, an added token holding a space) the whole text is still one piece of work.
TEST(TokenizerPipelineTest, ALongTextGivesTheIdsOfItsWords) {
  // Accents, Greek capitals ending in sigma, CJK text, a tab, the added token "<x>", a ligature, a
  // combining accent and a dotted capital I, so every stage has something to change.
  const char* const words[] = {"Déjà-vu,", "naïve", "ΣΟΦΟΣ", "東京タワー", "tab\there", "<x>",
                               "Ça",       "va?",   "ﬁne",   "e\u0301",    "İstanbul",  "x"};
  std::vector<std::string> units;
  std::string text;
  // Grows the text to 3u << 20 = 3,145,728 bytes; index 7, for instance, gives "va?" plus 7 % 5 =
  // 2 a's, "va?aa".
  for (std::size_t index = 0; text.size() < (3u << 20); ++index) {
    // Units of changing length, so that the text's blocks end at different places in them.
    units.push_back(std::string(words[index % std::size(words)]) + std::string(index % 5, 'a'));
    // Units are joined by one space, with none before the first, so each unit is what the cutting
    // stages see as a word.
    text += (text.empty() ? "" : " ") + units.back();
  }
  const Json bert = {{"type", "BertNormalizer"}, {"lowercase", true}};
  const Json lowercaseNfc = {{"type", "Sequence"},
                             {"normalizers", {{{"type", "NFC"}}, {{"type", "Lowercase"}}}}};
  const Json bertWords = {{"type", "BertPreTokenizer"}};
  const Json whitespace = {{"type", "Whitespace"}};
  // Setups that each cut at white space, so the whole text must encode to the concatenation of its
  // units encoded one by one.
  const struct {
    const char* name;
    Json normalizer, preTokenizer;
  } cutAtSpaces[] = {
      {"BERT", bert, bertWords},
      {"NFC and Lowercase, Whitespace", lowercaseNfc, whitespace},
      {"no normalizer, a Sequence of pre-tokenizers",
       nullptr,
       {{"type", "Sequence"}, {"pretokenizers", {whitespace, bertWords}}}},
  };
  for (const auto& c : cutAtSpaces) {
    SCOPED_TRACE(c.name);
    const Tokenizer tokenizer =
        Tokenizer::fromJson(spellingTokenizer(c.normalizer, c.preTokenizer, true).dump());
    std::string expected;
    // Each unit is encoded alone, the reference the whole text is held to.
    for (const std::string& unit : units) expected += spelled(tokenizer.encode(unit));
    // EXPECT_TRUE reports only the failed comparison instead of printing two multi-megabyte
    // strings as EXPECT_EQ would.
    EXPECT_TRUE(spelled(tokenizer.encode(text)) == expected);
  }

  // The prefix goes in front of the whole text once.
  const Tokenizer prefixed = Tokenizer::fromJson(
      spellingTokenizer(
          {{"type", "Sequence"}, {"normalizers", {{{"type", "Prepend"}, {"prepend", "▁"}}, bert}}},
          whitespace, true)
          .dump());
  // The text holds no "▁" of its own, so every marker in the result comes from the Prepend.
  std::string plainText;
  while (plainText.size() < (3u << 20)) plainText += "plain words, one after another ";
  const std::string spelledText = spelled(prefixed.encode(plainText));
  std::size_t markers = 0;
  // Counts occurrences of "▁"; restarting one byte after each find moves past the match's first
  // byte so it is not counted again.
  for (std::size_t at = spelledText.find("▁"); at != std::string::npos; at = spelledText.find("▁", at + 1))
    ++markers;
  // Exactly one marker: the prefix went onto the whole text, not onto each block the text is
  // worked in.
  EXPECT_EQ(markers, 1u);
  // Every space of the text is inside an added token of the normalised text.
  Json withCity = spellingTokenizer(bert, bertWords, true);
  // normalized is true here, so "new york" is matched in the lowercased text and "New York"
  // becomes id 301.
  withCity["added_tokens"].push_back({{"id", 301},
                                      {"content", "new york"},
                                      {"single_word", false},
                                      {"lstrip", false},
                                      {"rstrip", false},
                                      {"normalized", true},
                                      {"special", false}});
  const Tokenizer cities = Tokenizer::fromJson(withCity.dump());
  std::string cityText;
  while (cityText.size() < (3u << 20)) cityText += "New York,";
  const std::string spelledCities = spelled(cities.encode(cityText));
  // No piece ends with "new", so the space inside the added token never became a cut.
  EXPECT_EQ(spelledCities.find("new|"), std::string::npos);
  // 13 bytes cover "[301]" (5), ",|" (2), "[301]" (5) and ","; the comma is a piece of its own
  // under the BERT word splitter.
  EXPECT_EQ(spelledCities.substr(0, 13), "[301],|[301],");
}

TEST(TokenizerPipelineTest, BpeSpellsSubwordPrefixesAndWordSuffixes) {
  // A tokenizer with only a model; update() merges the case's settings into the model object.
  const auto tokenizerWith = [](Json vocabulary, Json merges, Json settings) {
    Json model = {{"type", "BPE"}, {"vocab", std::move(vocabulary)}, {"merges", std::move(merges)}};
    model.update(settings);
    return Tokenizer::fromJson(Json{{"model", model}}.dump());
  };
  // "a ##b" joins into "ab": the prefix of the right half is not repeated.
  const Tokenizer prefixed =
      tokenizerWith({{"a", 0}, {"##b", 1}, {"##c", 2}, {"ab", 3}, {"abc", 4}, {"b", 5}, {"##a", 6}},
                    {"a ##b", "ab ##c"}, {{"continuing_subword_prefix", "##"}});
  // With "</w>", the last character of a word carries the suffix: "ab" is "a b</w>", merged to
  // "ab</w>" (2); "ba" stays "b" (3) "a</w>" (4).
  const Tokenizer suffixed = tokenizerWith({{"a", 0}, {"b</w>", 1}, {"ab</w>", 2}, {"b", 3}, {"a</w>", 4}},
                                           {"a b</w>"}, {{"end_of_word_suffix", "</w>"}});
  const struct {
    // A reference to prefixed or suffixed, which live until the end of the test, past every use of
    // cases.
    const Tokenizer& tokenizer;
    const char* text;
    std::vector<std::int32_t> ids;
  } cases[] = {
      {prefixed, "abc", {4}}, {prefixed, "ab", {3}},    {prefixed, "ba", {5, 6}},
      {suffixed, "ab", {2}},  {suffixed, "ba", {3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(c.tokenizer.encode(c.text), ElementsAreArray(c.ids));
  }
}

// ---- The post-processor's template

Json templateTokenizer() {
  // Starts from the spelling tokenizer; assigning added_tokens replaces the "<x>" entry with
  // "<s>", "</s>" and "<sep>".
  Json config = spellingTokenizer(nullptr, nullptr, false);
  config["added_tokens"] = {addedToken(301, "<s>"), addedToken(302, "</s>"), addedToken(303, "<sep>")};
  const auto special = [](const char* id, int typeId) {
    return Json{{"SpecialToken", {{"id", id}, {"type_id", typeId}}}};
  };
  const auto text = [](const char* id, int typeId) {
    return Json{{"Sequence", {{"id", id}, {"type_id", typeId}}}};
  };
  // single is "<s> $A </s>" and pair is "<s> $A </s> $B </s>", with type id 0 for the first text
  // and its tokens and 1 for the second.
  config["post_processor"] = {
      {"type", "TemplateProcessing"},
      {"single", {special("<s>", 0), text("A", 0), special("</s>", 0)}},
      {"pair", {special("<s>", 0), text("A", 0), special("</s>", 0), text("B", 1), special("</s>", 1)}},
      {"special_tokens",
       {{"<s>", {{"id", "<s>"}, {"ids", {301}}, {"tokens", {"<s>"}}}},
        {"</s>", {{"id", "</s>"}, {"ids", {302}}, {"tokens", {"</s>"}}}}}}};
  return config;
}

TEST(TokenizerPipelineTest, TemplateProcessingAddsSpecialTokensAsAsked) {
  const Tokenizer tokenizer = Tokenizer::fromJson(templateTokenizer().dump());
  // The BOS id comes from the template's leading special token; without one (the noBos case) there
  // is none.
  EXPECT_EQ(tokenizer.bosTokenId(), 301);
  // addBos adds 301 only when the ids do not already start with it, while the template is applied
  // as it stands, even over a written "<s>"; asking for both gives exactly one BOS. An empty text
  // with the template gives just 301 and 302.
  const struct {
    const char* name;
    const char* text;
    EncodeOptions options;
    std::vector<std::int32_t> ids;
  } cases[] = {
      {"none", "hi", {}, {'h', 'i'}},
      {"the template", "hi", {.addSpecialTokens = true}, {301, 'h', 'i', 302}},
      {"the BOS alone", "hi", {.addBos = true}, {301, 'h', 'i'}},
      {"the BOS, already written", "<s>hi", {.addBos = true}, {301, 'h', 'i'}},
      {"the template over a written BOS, as Hugging Face does",
       "<s>hi",
       {.addSpecialTokens = true},
       {301, 301, 'h', 'i', 302}},
      {"the template and exactly one BOS",
       "<s>hi",
       {.addSpecialTokens = true, .addBos = true},
       {301, 'h', 'i', 302}},
      {"the template and a BOS not written",
       "hi",
       {.addSpecialTokens = true, .addBos = true},
       {301, 'h', 'i', 302}},
      {"an empty text", "", {.addSpecialTokens = true}, {301, 302}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(tokenizer.encode(c.text, c.options), ElementsAreArray(c.ids));
  }

  // Filled by each encodePair call below with one type id per id, replacing the previous contents:
  // 6 entries after the first call, 3 after the second.
  std::vector<std::int32_t> typeIds;
  EXPECT_THAT(tokenizer.encodePair("a", "bc", {.addSpecialTokens = true}, &typeIds),
              ElementsAreArray(Ids{301, 'a', 302, 'b', 'c', 302}));
  EXPECT_THAT(typeIds, ElementsAreArray({0, 0, 0, 1, 1, 1}));
  // Without special tokens the type ids still tell the texts apart: 0 for "a", 1 for "bc".
  EXPECT_THAT(tokenizer.encodePair("a", "bc", {}, &typeIds), ElementsAreArray(Ids{'a', 'b', 'c'}));
  EXPECT_THAT(typeIds, ElementsAreArray({0, 1, 1}));
  // addBos alone prefixes 301 and gives it type id 0, the type of the first text.
  EXPECT_THAT(tokenizer.encodePair("a", "b", {.addBos = true}, &typeIds),
              ElementsAreArray(Ids{301, 'a', 'b'}));
  EXPECT_THAT(typeIds, ElementsAreArray({0, 0, 1}));
}

TEST(TokenizerPipelineTest, TemplatesOfOtherShapes) {
  // A special token of several ids, and an empty pair form as hand-written files have.
  Json config = templateTokenizer();
  // A special token with several ids expands to all of them in order, so "</s>" now gives 302 then
  // 303.
  config["post_processor"]["special_tokens"]["</s>"]["ids"] = {302, 303};
  // An empty pair template still lets encodePair join the two texts plainly, but refuses the
  // special tokens.
  config["post_processor"]["pair"] = Json::array();
  const Tokenizer multiple = Tokenizer::fromJson(config.dump());
  EXPECT_THAT(multiple.encode("x", {.addSpecialTokens = true}), ElementsAreArray(Ids{301, 'x', 302, 303}));
  EXPECT_THAT(multiple.encodePair("x", "y"), ElementsAreArray(Ids{'x', 'y'}));
  EXPECT_THAT([&] { multiple.encodePair("x", "y", {.addSpecialTokens = true}); },
              ThrowsMessage<TokenizerError>(HasSubstr("has no pair template")));

  // A post-processor that is not understood: plain encoding works, special tokens are refused.
  config["post_processor"] = {{"type", "BertProcessing"}, {"sep", {"</s>", 302}}, {"cls", {"<s>", 301}}};
  const Tokenizer bert = Tokenizer::fromJson(config.dump());
  EXPECT_EQ(bert.bosTokenId(), std::nullopt);
  EXPECT_THAT(bert.encode("x", {.addBos = true}), ElementsAreArray({'x'}));
  EXPECT_THAT([&] { bert.encode("x", {.addSpecialTokens = true}); },
              ThrowsMessage<TokenizerError>(
                  HasSubstr("cannot add special tokens: unsupported post_processor type 'BertProcessing'")));

  // A template without a leading special token declares no BOS.
  config = templateTokenizer();
  // Erasing entry 0 removes "<s>" from single, leaving "$A </s>", so encoding adds only 302.
  config["post_processor"]["single"].erase(0);
  const Tokenizer noBos = Tokenizer::fromJson(config.dump());
  EXPECT_EQ(noBos.bosTokenId(), std::nullopt);
  EXPECT_THAT(noBos.encode("x", {.addSpecialTokens = true, .addBos = true}), ElementsAreArray(Ids{'x', 302}));

  config = templateTokenizer();
  // The single template now names B instead of A, and is refused while loading, not while
  // encoding.
  config["post_processor"]["single"][1]["Sequence"]["id"] = "B";
  EXPECT_THAT([&] { Tokenizer::fromJson(config.dump()); },
              ThrowsMessage<TokenizerError>(HasSubstr("\"single\" does not hold $A once")));
}

// ---- Decoders

// A SentencePiece-style vocabulary, decoded by the decoder of each case.
Json sentencePieceTokenizer(Json decoder) {
  // The index in this list is the id: 1 and 2 are the added tokens "<s>" and "</s>", 3, 4 and 12
  // are byte tokens, 11 is a lone "▁", 13 to 15 and 8 are WordPiece parts and 17 is "do not". Only
  // decoding is tested with it.
  const char* tokens[] = {"<unk>", "<s>", "</s>", "<0xC3>", "<0xA9>", "▁Hello", "▁world", "Ġx", "##ing",
                          "sing",  ".",   "▁",    "<0x0A>", "un",     "##aff",  "##able", "i",  "do not"};
  Json vocabulary = Json::object();
  for (int id = 0; id < static_cast<int>(std::size(tokens)); ++id) vocabulary[tokens[id]] = id;
  return {{"added_tokens", {addedToken(1, "<s>"), addedToken(2, "</s>")}},
          {"model", {{"type", "BPE"}, {"vocab", vocabulary}, {"merges", Json::array()}}},
          {"decoder", std::move(decoder)}};
}

// Each case is decoded three ways: whole, whole with special tokens skipped, and streamed id by id
// with a flush, which must equal the whole decode.
TEST(TokenizerPipelineTest, DecodersTurnTokensBackIntoText) {
  const Json spaces = {{"type", "Replace"}, {"pattern", {{"String", "▁"}}}, {"content", " "}};
  const Json byteFallback = {{"type", "ByteFallback"}};
  const Json fuse = {{"type", "Fuse"}};
  const auto strip = [](int start, int stop) {
    return Json{{"type", "Strip"}, {"content", " "}, {"start", start}, {"stop", stop}};
  };
  const auto sequence = [](const std::vector<Json>& decoders) {
    return Json{{"type", "Sequence"}, {"decoders", decoders}};
  };
  // Markers become spaces, byte tokens become bytes, Fuse joins the tokens, and Strip(1, 0)
  // removes one leading space.
  const Json llama2 = sequence({spaces, byteFallback, fuse, strip(1, 0)});
  const Json gemma = sequence({spaces, byteFallback, fuse});
  const struct {
    const char* name;
    Json decoder;
    std::vector<std::int32_t> ids;
    const char* text;
    const char* skippingSpecial;
  } cases[] = {
      {"Llama 2", llama2, {5, 6, 3, 4, 12}, "Hello worldé\n", "Hello worldé\n"},
      {"Llama 2 strips only the text's first space",
       llama2,
       {1, 5, 6, 2},
       "<s> Hello world</s>",
       "Hello world"},
      {"Gemma keeps the first space", gemma, {5, 6}, " Hello world", " Hello world"},
      {"a decoder that is not byte-level keeps Ġ", gemma, {7}, "Ġx", "Ġx"},
      {"the byte-level decoder maps Ġ to a space", {{"type", "ByteLevel"}}, {7}, " x", " x"},
      {"a byte that starts no character", gemma, {3, 11}, "\xEF\xBF\xBD ", "\xEF\xBF\xBD "},
      {"Metaspace",
       {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}},
       {5, 6},
       "Hello world",
       "Hello world"},
      {"Metaspace after a special token",
       {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}},
       {1, 5},
       "<s> Hello",
       "Hello"},
      {"Metaspace that never prepends",
       {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "never"}},
       {5, 6},
       " Hello world",
       " Hello world"},
      {"WordPiece",
       {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}},
       {13, 14, 15, 10},
       "unaffable.",
       "unaffable."},
      {"WordPiece without clean-up",
       {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", false}},
       {13, 14, 15, 10},
       "unaffable .",
       "unaffable ."},
      // Hugging Face's WordPiece clean-up has " do not" -> " don't" besides the common rules.
      {"WordPiece cleans up", {{"type", "WordPiece"}}, {16, 17, 10}, "i don't.", "i don't."},
      {"WordPiece continues", {{"type", "WordPiece"}}, {9, 8, 9}, "singing sing", "singing sing"},
      {"Strip at the end after a Fuse",
       sequence({spaces, fuse, strip(0, 1)}),
       {11, 5, 11},
       "  Hello",
       "  Hello"},
      {"Strip of each token before a Fuse",
       sequence({spaces, strip(1, 0), fuse}),
       {5, 6},
       "Helloworld",
       "Helloworld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer tokenizer = Tokenizer::fromJson(sentencePieceTokenizer(c.decoder).dump());
    EXPECT_EQ(tokenizer.decode(c.ids), c.text);
    EXPECT_EQ(tokenizer.decode(c.ids, {.skipSpecialTokens = true}), c.skippingSpecial);
    // A decoder per case, since it keeps state between pushes.
    StreamingDecoder stream(tokenizer);
    std::string streamed;
    for (const std::int32_t id : c.ids) streamed += stream.push(id);
    streamed += stream.flush();
    EXPECT_EQ(streamed, c.text);
  }

  // A step after a Fuse would see token boundaries that are gone.
  const Tokenizer fusedTooEarly =
      Tokenizer::fromJson(sentencePieceTokenizer(sequence({fuse, spaces})).dump());
  // Loading succeeds; the Replace after the Fuse is refused only when decoding.
  EXPECT_THAT([&] { fusedTooEarly.decode(std::vector<std::int32_t>{5}); },
              ThrowsMessage<TokenizerError>(
                  HasSubstr("cannot decode: unsupported decoder type 'Replace' after a Fuse")));
}

// ---- Cleaning up tokenization spaces

TEST(TokenizerPipelineTest, CleansUpTokenizationSpacesWhenTheConfigSaysSo) {
  // With no decoder stages, decoding these byte ids gives the bytes back, so only the clean-up
  // changes the text.
  const std::string json = spellingTokenizer(nullptr, nullptr, false).dump();
  // The second argument is the text of tokenizer_config.json; clean-up happens only when it says
  // true, and an absent key leaves the text as it is.
  const Tokenizer cleaning = Tokenizer::fromJson(json, R"({"clean_up_tokenization_spaces": true})");
  const Tokenizer keeping = Tokenizer::fromJson(json, R"({"clean_up_tokenization_spaces": false})");
  const Tokenizer unsaid = Tokenizer::fromJson(json, "{}");
  const struct {
    const char* text;
    const char* cleaned;
  } cases[] = {
      {"Hello , world . Really ? Yes !", "Hello, world. Really? Yes!"},
      {"I do n't know , he 's sure they 're here , we 've seen it ' s",
       "I don't know, he's sure they're here, we've seen it's"},
      {"I 'm here", "I'm here"},
      {"a  ' s", "a's"},    // the rules apply in turn: " ' " first makes the " 's" the next one takes
      {"x  . y", "x . y"},  // each rule is one pass
      {"naïve , 日本 . ok", "naïve, 日本. ok"},
      {"don't stop", "don't stop"},
      {"trailing space ", "trailing space "},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::int32_t> ids = bytesOf(c.text);
    // The rules remove the space before punctuation and before contractions, each in one pass in a
    // fixed order, so "x  . y" loses only one space and a trailing space stays.
    EXPECT_EQ(cleaning.decode(ids), c.cleaned);
    EXPECT_EQ(keeping.decode(ids), c.text);
    EXPECT_EQ(unsaid.decode(ids), c.text);

    // Streamed a byte at a time, a space is held until what follows shows whether it stays.
    StreamingDecoder stream(cleaning);
    std::string streamed;
    for (const std::int32_t id : ids) streamed += stream.push(id);
    streamed += stream.flush();
    EXPECT_EQ(streamed, c.cleaned);
  }

  // For "Hi , yo" each push returns what is settled: "H" and "i" at once, then nothing for the
  // space, the comma and the next space, until "y" shows no rule applies and ", y" comes out; the
  // space before "," has been dropped. Seven pushes plus the flush make 8 pieces.
  StreamingDecoder stream(cleaning);
  std::vector<std::string> pieces;
  for (const char c : std::string_view("Hi , yo"))
    pieces.push_back(stream.push(static_cast<unsigned char>(c)));
  pieces.push_back(stream.flush());
  // The space before "," waits until a character shows no rule can reach across it.
  EXPECT_THAT(pieces, ElementsAreArray({"H", "i", "", "", "", ", y", "o", ""}));
}

// fromFile reads tokenizer_config.json from the same folder when it exists.
TEST(TokenizerPipelineTest, ReadsTheConfigBesideTheFile) {
  mindloom::testing::TemporaryFolder folder;
  // The temporary ofstream is destroyed at the end of the statement, which closes the file before
  // fromFile reads it.
  std::ofstream(folder / "tokenizer.json") << spellingTokenizer(nullptr, nullptr, false).dump();
  const std::vector<std::int32_t> ids = bytesOf("Yes !");
  EXPECT_EQ(Tokenizer::fromFile(folder / "tokenizer.json").decode(ids), "Yes !");

  std::ofstream(folder / "tokenizer_config.json") << R"({"clean_up_tokenization_spaces": true})";
  EXPECT_EQ(Tokenizer::fromFile(folder / "tokenizer.json").decode(ids), "Yes!");

  // A config that parses but is not an object is refused, with the message prefixed by the
  // tokenizer file's name.
  std::ofstream(folder / "tokenizer_config.json") << "[1, 2]";
  EXPECT_THAT(
      [&] { Tokenizer::fromFile(folder / "tokenizer.json"); },
      ThrowsMessage<TokenizerError>(HasSubstr("tokenizer.json: tokenizer_config.json is not a JSON object")));
}

// ---- Untrusted files

// `levels` Sequences, each holding the next, around `innermost`.
std::string nested(const char* listKey, int levels, const char* innermost) {
  // 48 bytes a level covers the opening text with the longest list key (36 bytes) and the closing
  // "]}".
  std::string json;
  json.reserve(static_cast<std::size_t>(levels) * 48);
  // nested("decoders", 2, X) gives
  // {"type":"Sequence","decoders":[{"type":"Sequence","decoders":[X]}]}.
  for (int level = 0; level < levels; ++level)
    json += std::string(R"({"type":"Sequence",")") + listKey + R"(":[)";
  json += innermost;
  for (int level = 0; level < levels; ++level) json += "]}";
  return json;
}

// For each of the four parts that nest Sequences, 100,000 levels must be refused with a
// TokenizerError naming the part and the 64-level limit, while 8 levels load and encode "a" as id
// 0.
TEST(TokenizerPipelineTest, RefusesSequencesNestedWithoutEnd) {
  const struct {
    const char* key;
    const char* listKey;
    const char* innermost;
    const char* reason;
  } parts[] = {
      {"normalizer", "normalizers", R"({"type":"NFC"})", "Sequence normalizer nests deeper than 64 levels"},
      {"pre_tokenizer", "pretokenizers", R"({"type":"Whitespace"})",
       "Sequence pre_tokenizer nests deeper than 64 levels"},
      {"post_processor", "processors", R"({"type":"ByteLevel"})",
       "Sequence post_processor nests deeper than 64 levels"},
      {"decoder", "decoders", R"({"type":"Fuse"})", "Sequence decoder nests deeper than 64 levels"},
  };
  for (const auto& part : parts) {
    SCOPED_TRACE(part.key);
    const std::string json = std::string(R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[]},")") +
                             part.key + "\":" + nested(part.listKey, 100'000, part.innermost) + "}";
    EXPECT_THAT([&] { Tokenizer::fromJson(json); }, ThrowsMessage<TokenizerError>(HasSubstr(part.reason)));

    // Nesting as deep as a hand-written file might still loads.
    const std::string shallow = std::string(R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[]},")") +
                                part.key + "\":" + nested(part.listKey, 8, part.innermost) + "}";
    EXPECT_THAT(Tokenizer::fromJson(shallow).encode("a"), ElementsAreArray({0}));
  }
}

// Every place after a space, tab or line break that an ASCII character other than white
// space follows.
std::vector<std::size_t> cutPlaces(std::string_view text) {
  // Vertical tab and form feed are not breaks here, though std::isspace counts them as white space
  // for the character that follows.
  const auto isBreak = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::vector<std::size_t> places;
  // Starts at 1 because a place needs a character before it; "a b" gives {2}, and a non-ASCII
  // letter after a space gives no place.
  for (std::size_t at = 1; at < text.size(); ++at) {
    const auto next = static_cast<unsigned char>(text[at]);
    if (isBreak(text[at - 1]) && next < 0x80 && !std::isspace(next)) places.push_back(at);
  }
  return places;
}

// Where cutsAtWhiteSpace() is true, encoding the text up to any place and then the rest into the
// same vector must give the ids of the whole text. It is false without a pre-tokenizer, with
// Metaspace or ByteLevel, with a normalizer that prepends, and with an added token containing a
// space.
TEST(TokenizerPipelineTest, ATextCutAtWhiteSpaceEncodesAsItsPartsWhereTheStagesAllowIt) {
  const Json bert = {{"type", "BertNormalizer"},
                     {"clean_text", true},
                     {"handle_chinese_chars", true},
                     {"strip_accents", nullptr},
                     {"lowercase", true}};
  const Json bertWords = {{"type", "BertPreTokenizer"}};
  const Json words = {{"type", "Whitespace"}};
  const Json unicode = {{"type", "Sequence"}, {"normalizers", {{{"type", "NFKC"}}, {{"type", "Lowercase"}}}}};
  const Json metaspace = {
      {"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "first"}, {"split", true}};
  const Json prepend = {{"type", "Prepend"}, {"prepend", "▁"}};
  const auto withSpacedToken = [](Json config) {
    // kMarker + 1 is 301, free in the spelling vocabulary; the space inside "< y>" is what turns
    // cutting off.
    config["added_tokens"].push_back(addedToken(kMarker + 1, "< y>"));
    return config;
  };
  const struct {
    const char* name;
    Json config;
    bool cuts;
  } cases[] = {
      {"BERT's normalizer and words", spellingTokenizer(bert, bertWords, true), true},
      {"NFKC, lower case and white space", spellingTokenizer(unicode, words, true), true},
      {"a sequence of word splitters",
       spellingTokenizer(nullptr, {{"type", "Sequence"}, {"pretokenizers", {bertWords, words}}}, true), true},
      {"no pre-tokenizer: one piece", spellingTokenizer(bert, nullptr, true), false},
      {"Metaspace", spellingTokenizer(nullptr, metaspace, true), false},
      {"ByteLevel",
       spellingTokenizer(nullptr, {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}},
                         true),
       false},
      {"a normalizer that prepends", spellingTokenizer(prepend, bertWords, true), false},
      {"an added token holding a space", withSpacedToken(spellingTokenizer(bert, bertWords, true)), false},
  };
  // Accents, a final sigma, ideographs, an added token, controls and every kind of break.
  std::string text =
      "Ünïcode ΟΔΟΣ\tnaïve 知识 管理<x> e\u0301tude\r\nFINAL  ΣΟΦΟΣ, x\x01y \x0b z\n\n<x>end ① ﬁ \u00a8a";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer tokenizer = Tokenizer::fromJson(c.config.dump());
    EXPECT_EQ(tokenizer.cutsAtWhiteSpace(), c.cuts);
    // Tokenizers that report no cutting are only checked for that answer.
    if (!tokenizer.cutsAtWhiteSpace()) continue;
    const Ids whole = tokenizer.encode(text);
    const std::vector<std::size_t> places = cutPlaces(text);
    // Fewer than 6 places would leave the loop testing little, so the test stops here instead.
    ASSERT_GE(places.size(), 6u);
    for (const std::size_t place : places) {
      SCOPED_TRACE(place);
      Ids parts = tokenizer.encode(text.substr(0, place));
      // Encodes the rest into parts, which already holds the first half's ids; the result must
      // match the whole text.
      tokenizer.encode(std::string_view(text).substr(place), parts);
      EXPECT_EQ(spelled(parts), spelled(whole));
    }
  }
}

// A text may be cut before a space between words only where every stage keeps that cut: a
// known word pattern that isolates its matches, then at most rewriting of its pieces.
TEST(TokenizerPipelineTest, ATextIsCutBeforeASpacedWordOnlyWhereEveryStageKeepsTheCut) {
  const auto split = [](std::string_view pattern, std::string_view behavior, bool invert) {
    return Json{
        {"type", "Split"}, {"pattern", {{"Regex", pattern}}}, {"behavior", behavior}, {"invert", invert}};
  };
  // The word pattern this test treats as known; the case with another pattern gives false.
  const std::string qwenWords =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  const Json words = split(qwenWords, "Isolated", false);
  const Json bytes = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}};
  const Json gpt2 = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}};
  const auto sequence = [](Json first, Json second) {
    return Json{{"type", "Sequence"}, {"pretokenizers", {std::move(first), std::move(second)}}};
  };
  // Cutting is reported only for the known pattern isolating its matches, or keeping only them
  // when inverted, followed by ByteLevel without its own regex, or for ByteLevel with use_regex
  // alone. Bytes alone, bytes before the pattern, an unknown pattern or a merging behaviour all
  // give false.
  const struct {
    const char* name;
    Json preTokenizer;
    bool cuts;
  } cases[] = {
      {"a known word pattern, then bytes", sequence(words, bytes), true},
      {"the pattern keeping only its matches", sequence(split(qwenWords, "Removed", true), bytes), true},
      {"GPT-2's pattern in ByteLevel", gpt2, true},
      {"bytes alone: one piece", bytes, false},
      {"bytes before the pattern", sequence(bytes, words), false},
      {"another pattern", sequence(split(R"( ?\p{L}+\s?|\s+)", "Isolated", false), bytes), false},
      {"the pattern merging its matches", sequence(split(qwenWords, "MergedWithPrevious", false), bytes),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer tokenizer = Tokenizer::fromJson(spellingTokenizer(nullptr, c.preTokenizer, true).dump());
    // Only the reported answer is checked here; encoding in parts is checked in the test before.
    EXPECT_EQ(tokenizer.cutsBeforeSpacedWords(), c.cuts);
  }
}

}  // namespace
}  // namespace mindloom::platform::tokenizers
