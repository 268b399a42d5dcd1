/*
 * Tests LanguageModel on a tiny chat model that the fixture writes into a temporary folder.
 * LanguageModel::load reads the folder, prepare renders the chat template into token ids, and
 * generate streams text pieces and tool calls to a handler. The expected ids are built as one id
 * per byte of text, around the fixture's special tokens, and compared with what prepare returns.
 * Other tests cover stop requests, missing files, the tool-call filter on its own, and damaged
 * JSON files, which must fail only with InferenceError.
 */
#include "platform/llm/LanguageModel.h"

#include <gmock/gmock.h>

#include <fstream>

#include "platform/inference/DecoderModel.h"
#include "platform/inference/InferenceError.h"
#include "platform/llm/detail/ToolCallFilter.h"
#include "platform/tokenizers/Tokenizer.h"
#include "tests/fixtures/JsonMutations.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/TinyChatModelFixture.h"

namespace mindloom::platform::llm {
namespace {

using inference::DecoderModel;
using inference::GenerationParameters;
using inference::GenerationResult;
using inference::Generator;
using inference::InferenceError;
using inference::StopReason;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Casting through unsigned char gives bytes at or above 0x80 the ids 128 to 255, not negative
// ones.
std::vector<std::int32_t> bytesOf(std::string_view text) {
  std::vector<std::int32_t> ids;
  for (const char byte : text) ids.push_back(static_cast<unsigned char>(byte));
  return ids;
}

std::vector<std::int32_t> concat(std::initializer_list<std::vector<std::int32_t>> parts) {
  std::vector<std::int32_t> ids;
  for (const auto& part : parts) ids.insert(ids.end(), part.begin(), part.end());
  return ids;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: below 0x80 is 1 byte; top bits 110 mean 2, 1110 mean 3, and
    // 11110 mean 4. Any other lead, such as a continuation byte, gives 0 and fails. Each following
    // byte must have the form 10xxxxxx.
    const std::size_t length = lead < 0x80         ? 1
                               : (lead >> 5) == 6  ? 2
                               : (lead >> 4) == 14 ? 3
                               : (lead >> 3) == 30 ? 4
                                                   : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// A system and a user message, with no tools and no thinking flag, shared by several tests.
const LanguageModelInput kQuestion{
    .messages = {{"system", "Be brief."}, {"user", "hi"}}, .toolsJson = {}, .enableThinking = {}};

TEST(LanguageModelTest, RendersTheTemplateWithExactlyOneBos) {
  // The ChatML rendering of kQuestion, ending with an open assistant turn so that generation
  // continues from it.
  const std::vector<std::int32_t> chat = concat({{testing::kChatImStart},
                                                 bytesOf("system\nBe brief."),
                                                 {testing::kChatImEnd},
                                                 bytesOf("\n"),
                                                 {testing::kChatImStart},
                                                 bytesOf("user\nhi"),
                                                 {testing::kChatImEnd},
                                                 bytesOf("\n"),
                                                 {testing::kChatImStart},
                                                 bytesOf("assistant\n")});
  // Whether a BOS is declared and whether the template writes it, the tokens must start with
  // exactly one BOS, or with none if none is declared.
  const struct {
    const char* name;
    testing::TinyChatModelShape options;
    std::vector<std::int32_t> expected;
  } cases[] = {
      {"no BOS declared", {}, chat},
      {"BOS declared, template without it", {.declaresBos = true}, concat({{testing::kChatBos}, chat})},
      {"BOS declared and written by the template",
       {.declaresBos = true, .chatTemplate = std::string("{{ bos_token }}") + testing::kChatMlTemplate},
       concat({{testing::kChatBos}, chat})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryFolder folder;
    testing::writeTinyChatModel(folder.path(), c.options);
    const auto model = LanguageModel::load(folder.path(), 1);
    EXPECT_EQ(model->prepare(kQuestion).tokens, c.expected);
  }
}

TEST(LanguageModelTest, StreamsWholeCharactersThatJoinToTheGreedyAnswer) {
  testing::TemporaryFolder folder;
  testing::writeTinyChatModel(folder.path());
  const auto model = LanguageModel::load(folder.path(), 1);
  // Temperature 0 makes generation greedy, so the streamed run and the separate run below must
  // pick the same tokens.
  const GenerationParameters greedy{.maxTokens = 40, .temperature = 0.0f, .topP = 1.0f, .seed = 0};

  // Independently: the decoder's greedy tokens, decoded as a whole.
  const auto decoder = DecoderModel::load(folder.path(), 1);
  const auto tokenizer = tokenizers::Tokenizer::fromFile(folder / "tokenizer.json");
  Generator generator(*decoder);
  // The reference run uses the decoder and tokenizer directly on the same prompt, and decodes all
  // tokens at once with special tokens skipped.
  const GenerationResult expected = generator.generate(model->prepare(kQuestion).tokens, greedy, {}, {});
  const std::string expectedText = tokenizer.decode(expected.tokens, {.skipSpecialTokens = true});
  ASSERT_FALSE(expectedText.empty());

  std::vector<std::string> pieces;
  const LanguageModelSummary summary = model->generate(
      kQuestion, greedy,
      {.onText = [&](std::string_view piece) { pieces.emplace_back(piece); }, .onToolCall = {}});
  std::string joined;
  for (const std::string& piece : pieces) {
    // Every piece must be valid UTF-8 on its own, so streaming never cuts a multi-byte character
    // between pieces.
    EXPECT_TRUE(isValidUtf8(piece)) << "a piece split a character";
    joined += piece;
  }
  EXPECT_EQ(joined, expectedText);
  // All 40 tokens are used, so the answer ends at maxTokens rather than earlier.
  EXPECT_EQ(summary.generatedTokens, 40);
  EXPECT_EQ(model->generateText(kQuestion, greedy), expectedText);
}

TEST(LanguageModelTest, HonoursAStopRequest) {
  testing::TemporaryFolder folder;
  testing::writeTinyChatModel(folder.path());
  const auto model = LanguageModel::load(folder.path(), 1);
  std::stop_source stop;
  int pieces = 0;
  const LanguageModelSummary summary =
      model->generate(kQuestion, {.maxTokens = 200, .temperature = 0.0f, .topP = 1.0f, .seed = 0},
                      {.onText =
                           [&](std::string_view) {
                             // The stop is requested from inside the third text callback. The test
                             // then checks that no later text reached the handler and that
                             // generation ended before 200 tokens with StopReason::Stopped.
                             if (++pieces == 3) stop.request_stop();
                           },
                       .onToolCall = {}},
                      stop.get_token());
  EXPECT_EQ(summary.stopReason, StopReason::Stopped);
  EXPECT_LT(summary.generatedTokens, 200);
  EXPECT_EQ(pieces, 3) << "text reached the handler after the stop";
}

TEST(LanguageModelTest, RejectsFoldersWithoutTokenizerOrTemplate) {
  const struct {
    const char* name;
    testing::TinyChatModelShape options;
    const char* reason;
  } cases[] = {
      {"no tokenizer.json", {.writeTokenizer = false}, "has no tokenizer.json"},
      {"no chat template", {.chatTemplate = ""}, "The model has no chat template"},
      {"template that does not parse", {.chatTemplate = "{% for %}"}, "Chat template syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryFolder folder;
    testing::writeTinyChatModel(folder.path(), c.options);
    EXPECT_THAT([&] { LanguageModel::load(folder.path(), 1); },
                ThrowsMessage<InferenceError>(HasSubstr(c.reason)));
  }
  // A full model is written first, so removing tokenizer_config.json is the only thing missing
  // from it.
  testing::TemporaryFolder folder;
  testing::writeTinyChatModel(folder.path());
  std::filesystem::remove(folder / "tokenizer_config.json");
  EXPECT_THAT([&] { LanguageModel::load(folder.path(), 1); },
              ThrowsMessage<InferenceError>(HasSubstr("has no tokenizer_config.json")));
}

TEST(LanguageModelTest, PassesToolsAndThinkingToTheTemplate) {
  testing::TemporaryFolder folder;
  testing::writeTinyChatModel(
      folder.path(),
      {.chatTemplate = "{{ tools[0]['name'] }}|{{ enable_thinking }}|{{ messages[0]['content'] }}"});
  const auto model = LanguageModel::load(folder.path(), 1);
  const LanguageModelInput input{
      .messages = {{"user", "q"}}, .toolsJson = R"([{"name":"search"}])", .enableThinking = false};
  EXPECT_EQ(model->prepare(input).tokens, bytesOf("search|False|q"));
  EXPECT_TRUE(model->prepare(input).toolsGiven);
  // toolsJson must be a JSON list; "{}" is an object, so prepare throws.
  EXPECT_THAT([&] { model->prepare({.messages = {}, .toolsJson = "{}", .enableThinking = {}}); },
              ThrowsMessage<InferenceError>(HasSubstr("not a JSON list")));
}

TEST(LanguageModelTest, TellsToolCallsApartFromTextAcrossPieces) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string events;
  } cases[] = {
      {"a call split inside its markers",
       {"Let me look. <tool", "_call>\n{\"name\": \"search\", \"arguments\": {\"q\": \"cats\"}}\n</tool_",
        "call> Done."},
       "text(Let me look. )call(search,{\"q\":\"cats\"})text( Done.)"},
      {"a call without arguments", {"<tool_call>{\"name\":\"now\"}</tool_call>"}, "call(now,{})"},
      {"a marker prefix that is only text", {"a <tool", "box> b"}, "text(a )text(<toolbox> b)"},
      {"a body that is no call stays text",
       {"<tool_call>[1]</tool_call>x"},
       "text(<tool_call>[1]</tool_call>)text(x)"},
      {"an unclosed call at the end is text", {"<tool_call>{\"name\":"}, "text(<tool_call>{\"name\":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string events;
    const LanguageModelHandler handler{
        .onText = [&](std::string_view text) { events += "text(" + std::string(text) + ")"; },
        .onToolCall =
            [&](const LanguageModelToolCall& call) {
              events += "call(" + call.name + "," + call.argumentsJson + ")";
            }};
    detail::ToolCallFilter filter(handler);
    for (const std::string& piece : c.pieces) filter.feed(piece);
    // finish sends whatever the filter still holds back, such as the unclosed call in the last
    // case.
    filter.finish();
    EXPECT_EQ(events, c.events);
  }
}

TEST(LanguageModelTest, DamagedJsonInADownloadedModelFailsWithTheLibrarysOwnError) {
  testing::TemporaryFolder folder;
  testing::writeTinyChatModel(folder.path());
  ASSERT_NE(LanguageModel::load(folder.path(), 1), nullptr);
  for (const char* file :
       {"config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json"}) {
    const std::filesystem::path path = folder / file;
    std::string original;
    {
      std::ifstream in(path);
      ASSERT_TRUE(in) << path;
      original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // For each mutation that changes the type of a JSON value, load may fail, but only with
    // InferenceError. Any other std::exception is recorded through what() and fails the check
    // below.
    for (const auto& mutation : testing::jsonTypeMutations(original)) {
      std::ofstream(path, std::ios::trunc) << mutation.text;
      std::string foreign;
      try {
        LanguageModel::load(folder.path(), 1);
      } catch (const InferenceError&) {
      } catch (const std::exception& error) {
        foreign = error.what();
      }
      EXPECT_EQ(foreign, "") << file << " " << mutation.where;
    }
    // Restoring the file means the next file's mutations start from a model that loads.
    std::ofstream(path, std::ios::trunc) << original;
  }
}

}  // namespace
}  // namespace mindloom::platform::llm
