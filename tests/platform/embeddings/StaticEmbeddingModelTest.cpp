#include "platform/embeddings/StaticEmbeddingModel.h"

#include <gmock/gmock.h>

#include <fstream>
#include <functional>

#include "platform/embeddings/EmbeddingError.h"
#include "platform/inference/SafetensorsWriter.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::platform::embeddings {
namespace {

using inference::Dtype;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;
using ::testing::HasSubstr;
using ::testing::Pointwise;
using ::testing::ThrowsMessage;

std::unique_ptr<EmbeddingModel> model2VecWith(const mindloom::testing::TemporaryFolder& folder,
                                              const mindloom::testing::TinyEmbeddingModel& model) {
  mindloom::testing::writeModel2VecModel(folder.path(), model);
  return loadEmbeddingModel(EmbeddingModelKind::Model2Vec, folder.path());
}

TEST(StaticEmbeddingModelTest, EmbedsATextAsTheMeanOfItsKnownTokens) {
  for (const Dtype dtype :
       {Dtype::F32, Dtype::F16, Dtype::BF16}) {  // the tiny vectors are exact in all three
    SCOPED_TRACE(inference::dtypeInfo(dtype).name);
    mindloom::testing::TemporaryFolder folder;
    auto tiny = mindloom::testing::tinyEmbeddingModel();
    tiny.dtype = dtype;
    const auto model = model2VecWith(folder, tiny);
    ASSERT_EQ(model->dimension(), 4);
    const struct {
      const char* text;
      std::vector<float> embedding;
    } cases[] = {
        {"The cat", {2, 2, 0, 1}},   {"the cats sat", {1, 1.5, 0.5, 1.5}},  // the, cat, ##s, sat
        {"the dog", {1, 0, 0, 2}},    // "dog" is [UNK], left out rather than averaged in
        {"[UNK] the", {1, 0, 0, 2}},  // so is the unknown token written out
        {"dog", {0, 0, 0, 0}},        // nothing known: zeros
        {"", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      const EmbeddingTensor result = model->encode(c.text, {.normalize = false});
      EXPECT_THAT(result.shape, ElementsAre(4));
      EXPECT_THAT(result.values, Pointwise(FloatEq(), c.embedding));
    }
  }
}

TEST(StaticEmbeddingModelTest, NormalisesOnlyWhenAskedAndLeavesZerosAlone) {
  mindloom::testing::TemporaryFolder folder;
  const auto model = model2VecWith(folder, mindloom::testing::tinyEmbeddingModel());
  EXPECT_THAT(model->encode("cat", {.normalize = true}).values,
              Pointwise(FloatEq(), {0.6f, 0.8f, 0.0f, 0.0f}));
  EXPECT_THAT(model->encode("the cat", {.normalize = true}).values,
              Pointwise(FloatEq(), {2.0f / 3, 2.0f / 3, 0.0f, 1.0f / 3}));
  EXPECT_THAT(model->encode("cat", {.normalize = false}).values,
              Pointwise(FloatEq(), {3.0f, 4.0f, 0.0f, 0.0f}));
  // A zero vector has no direction; dividing by its length would give NaN.
  EXPECT_THAT(model->encode("dog", {.normalize = true}).values, ElementsAre(0, 0, 0, 0));
}

TEST(StaticEmbeddingModelTest, EncodesABatchAsRowsInTextOrder) {
  mindloom::testing::TemporaryFolder folder;
  const auto model = model2VecWith(folder, mindloom::testing::tinyEmbeddingModel());
  const std::vector<std::string> texts = {"the cat", "", "mat", "cat"};
  const EmbeddingTensor batch = model->encodeBatch(texts, {.normalize = true});
  EXPECT_THAT(batch.shape, ElementsAre(4, 4));
  std::vector<float> expected;
  for (const auto& text : texts) {
    const auto single = model->encode(text, {.normalize = true}).values;
    expected.insert(expected.end(), single.begin(), single.end());
  }
  EXPECT_THAT(batch.values, ElementsAreArray(expected));
  EXPECT_THAT(model->encodeBatch({}, {}).shape, ElementsAre(0, 4));
}

TEST(StaticEmbeddingModelTest, LoadsTheSentenceTransformersStaticLayout) {
  mindloom::testing::TemporaryFolder folder;
  mindloom::testing::writeStaticEmbeddingModel(folder.path(), mindloom::testing::tinyEmbeddingModel());
  const auto model = loadEmbeddingModel(EmbeddingModelKind::StaticEmbeddings, folder.path());
  EXPECT_THAT(model->encode("the cat", {.normalize = false}).values, Pointwise(FloatEq(), {2, 2, 0, 1}));
  // The Model2Vec layout is not there.
  EXPECT_THROW(loadEmbeddingModel(EmbeddingModelKind::Model2Vec, folder.path()), EmbeddingError);
}

TEST(StaticEmbeddingModelTest, LeavesOutTokenIdsThatHaveNoRow) {
  // A tokenizer that does not belong to the weights must not make the model read past them.
  auto tiny = mindloom::testing::tinyEmbeddingModel();
  tiny.vectors.resize(4);  // rows for [PAD] [UNK] the cat only; sat, mat and ##s have none
  mindloom::testing::TemporaryFolder folder;
  const auto model = model2VecWith(folder, tiny);
  EXPECT_THAT(model->encode("the cats sat", {}).values, Pointwise(FloatEq(), {2, 2, 0, 1}));
}

TEST(StaticEmbeddingModelTest, ReportsWhyAModelCannotBeLoaded) {
  const auto tiny = mindloom::testing::tinyEmbeddingModel();
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    const char* reason;
  } cases[] = {
      {"no config.json", [](const auto& folder) { std::filesystem::remove(folder / "config.json"); },
       "config.json is missing"},
      {"config.json not an object",
       [](const auto& folder) { std::ofstream(folder / "config.json") << "[1]"; },
       "config.json is not a JSON object"},
      {"no tokenizer.json", [](const auto& folder) { std::filesystem::remove(folder / "tokenizer.json"); },
       "tokenizer.json is not a readable regular file"},
      {"weights cut short",
       [](const auto& folder) { std::filesystem::resize_file(folder / "model.safetensors", 100); },
       "exceeds file size"},
      {"tensor under another name",
       [](const auto& folder) {
         inference::SafetensorsWriter writer;
         writer.addFloats("weights", Dtype::F32, {7, 1}, std::vector<float>(7));
         writer.write(folder / "model.safetensors");
       },
       "no tensor 'embeddings'"},
      {"table of integers",
       [](const auto& folder) {
         inference::SafetensorsWriter writer;
         writer.add("embeddings", Dtype::I32, {7, 1}, std::vector<std::byte>(28));
         writer.write(folder / "model.safetensors");
       },
       "has dtype I32"},
      {"one-dimensional table",
       [](const auto& folder) {
         inference::SafetensorsWriter writer;
         writer.addFloats("embeddings", Dtype::F32, {7}, std::vector<float>(7));
         writer.write(folder / "model.safetensors");
       },
       "not a (vocabulary, dimension) table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mindloom::testing::TemporaryFolder folder;
    mindloom::testing::writeModel2VecModel(folder.path(), tiny);
    c.damage(folder.path());
    EXPECT_THAT(
        [&] { loadEmbeddingModel(EmbeddingModelKind::Model2Vec, folder.path()); },
        ThrowsMessage<EmbeddingError>(AllOf(
            HasSubstr("cannot load Model2Vec model from " + folder.path().string()), HasSubstr(c.reason))));
  }
}

}  // namespace
}  // namespace mindloom::platform::embeddings
