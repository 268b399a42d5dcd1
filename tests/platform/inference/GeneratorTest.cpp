#include "platform/inference/Generator.h"

#include <gmock/gmock.h>

#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/inference/DecoderModel.h"
#include "platform/inference/InferenceError.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/TinyModelFixture.h"

namespace mindloom::platform::inference {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::ThrowsMessage;

const std::int32_t kPrompt[] = {4, 8, 15, 16, 23, 42};

// "€" is three bytes; this tokenizer spends one token on each byte, so the text of n tokens
// ends in the middle of a character unless n is a multiple of three.
std::string euroBytes(std::span<const std::int32_t> ids) {
  const std::string euro = "\xE2\x82\xAC";
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) text += euro[i % 3];
  return text;
}

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An untied head: a tiny tied model tends to repeat its last token forever.
    testing::TinyModelShape options;
    options.modelType = "llama";
    options.tieWordEmbeddings = false;
    testing::writeTinyModel(m_folder.path(), options);
    m_model = DecoderModel::load(m_folder.path(), 2);
  }

  // The model's greedy continuation of kPrompt, with no end ids.
  std::vector<std::int32_t> greedy(int count) {
    Generator generator(*m_model);
    return generator.generate(kPrompt, {.maxTokens = count, .temperature = 0.0f}, {}, {}).tokens;
  }

  testing::TemporaryFolder m_folder;
  std::unique_ptr<DecoderModel> m_model;
};

TEST_F(GeneratorTest, StopsAtAnEndIdAndLeavesItOutOfTheText) {
  const std::vector<std::int32_t> expected = greedy(8);
  ModelConfig config = ModelConfig::load(m_folder.path());
  config.eosTokenIds = {expected[3]};
  const std::int32_t end = expected[3];
  ASSERT_EQ(std::find(expected.begin(), expected.begin() + 3, end), expected.begin() + 3)
      << "pick another seed";
  DecoderModel model(config, ModelWeights::load(m_folder.path(), config), 2);
  Generator generator(model);
  std::string streamed;
  const auto decode = [&](std::span<const std::int32_t> ids) { return std::string(ids.size(), 'x'); };
  const GenerationResult result = generator.generate(kPrompt, {.maxTokens = 8, .temperature = 0.0f}, decode,
                                                     [&](std::string_view piece) { streamed += piece; });
  EXPECT_EQ(result.stopReason, StopReason::EndToken);
  EXPECT_EQ(result.tokens, std::vector<std::int32_t>(expected.begin(), expected.begin() + 4));
  EXPECT_EQ(streamed, "xxx");
}

TEST_F(GeneratorTest, StreamsOnlyWholeCharacters) {
  Generator generator(*m_model);
  std::vector<std::string> pieces;
  const GenerationResult result =
      generator.generate(kPrompt, {.maxTokens = 10, .temperature = 0.0f}, euroBytes,
                         [&](std::string_view piece) { pieces.emplace_back(piece); });
  ASSERT_THAT(result.tokens, SizeIs(10));
  // Nine tokens make three whole characters; the tenth token's lone byte comes out at the end.
  EXPECT_THAT(pieces, ElementsAre("\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2"));
}

TEST_F(GeneratorTest, AStopRequestEndsGenerationBeforeTheNextToken) {
  Generator generator(*m_model);
  std::stop_source stop;
  std::vector<std::string> pieces;
  // Every text ends in the first byte of a character still to come, which a run that ends
  // by itself hands out last; after a stop nothing more is handed out, that byte included.
  const auto withHeldByte = [](std::span<const std::int32_t> ids) {
    return std::string(ids.size(), 'x') + "\xE2";
  };
  const GenerationResult result = generator.generate(
      kPrompt, {.maxTokens = 50, .temperature = 0.7f, .seed = 3}, withHeldByte,
      [&](std::string_view piece) {
        pieces.emplace_back(piece);
        stop.request_stop();
      },
      stop.get_token());
  EXPECT_EQ(result.stopReason, StopReason::Stopped);
  EXPECT_THAT(result.tokens, SizeIs(1));
  EXPECT_THAT(pieces, ElementsAre("x"));

  const GenerationResult stoppedBefore =
      generator.generate(kPrompt, {.maxTokens = 50}, {}, {}, stop.get_token());
  EXPECT_EQ(stoppedBefore.stopReason, StopReason::Stopped);
  EXPECT_THAT(stoppedBefore.tokens, SizeIs(0));
}

TEST_F(GeneratorTest, SampledGenerationRepeatsForASeed) {
  Generator generator(*m_model);
  const GenerationParameters parameters{.maxTokens = 24, .temperature = 0.9f, .topP = 0.95f, .seed = 11};
  const auto first = generator.generate(kPrompt, parameters, {}, {}).tokens;
  EXPECT_EQ(generator.generate(kPrompt, parameters, {}, {}).tokens, first);
  EXPECT_NE(
      generator.generate(kPrompt, {.maxTokens = 24, .temperature = 0.9f, .topP = 0.95f, .seed = 12}, {}, {})
          .tokens,
      first);
}

// Two callers of one model: the second waits, so each one's pieces arrive in one unbroken run.
TEST_F(GeneratorTest, RunsOneGenerationAtATimePerModel) {
  Generator first(*m_model);
  Generator second(*m_model);
  std::mutex mutex;
  std::vector<int> order;
  const auto run = [&](Generator& generator, int id) {
    generator.generate(
        kPrompt, {.maxTokens = 40, .temperature = 0.0f},
        [](std::span<const std::int32_t> ids) { return std::string(ids.size(), 'x'); },
        [&](std::string_view) {
          std::lock_guard lock(mutex);
          order.push_back(id);
        });
  };
  {
    std::jthread a([&] { run(first, 1); });
    std::jthread b([&] { run(second, 2); });
  }
  ASSERT_THAT(order, SizeIs(80));
  const auto firstRun = std::vector<int>(order.begin(), order.begin() + 40);
  const auto secondRun = std::vector<int>(order.begin() + 40, order.end());
  EXPECT_THAT(firstRun, Each(order.front()));
  EXPECT_THAT(secondRun, Each(order.back()));
}

TEST_F(GeneratorTest, RejectsPromptsItCannotHold) {
  Generator generator(*m_model, 4);
  EXPECT_THAT(
      [&] { generator.generate(kPrompt, {}, {}, {}); },
      ThrowsMessage<InferenceError>(HasSubstr("the prompt of 6 tokens exceeds the context limit of 4")));
  EXPECT_THAT([&] { generator.generate({}, {}, {}, {}); },
              ThrowsMessage<InferenceError>(HasSubstr("prompt of at least one token")));
}

}  // namespace
}  // namespace mindloom::platform::inference
