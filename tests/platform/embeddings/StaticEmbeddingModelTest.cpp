/*
 * Tests the static embedding model on the fixtures' tiny vocabulary, written to temporary folders
 * in the Model2Vec and static-embedding layouts and loaded through loadEmbeddingModel. A text
 * embeds as the mean of the rows of its known token ids; [UNK] ids and ids with no row are left
 * out, and the result is scaled to unit length only when asked. Further cases check that a stop
 * ends a long encoding, that block-wise threaded tokenizing matches the whole text's ids, and that
 * batches come back as rows in text order. The rest cover quantized vocabularies, whose mapping
 * points tokens at shared, weighted rows, and the error message for each kind of damaged folder.
 */
#include "platform/embeddings/StaticEmbeddingModel.h"

#include <gmock/gmock.h>

#include <fstream>
#include <functional>
#include <random>

#include "platform/embeddings/EmbeddingError.h"
#include "platform/inference/SafetensorsWriter.h"
#include "platform/tokenizers/Tokenizer.h"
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

// Writes the tiny model in the Model2Vec layout and loads it back as that kind.
std::unique_ptr<EmbeddingModel> model2VecWith(const mindloom::testing::TemporaryFolder& folder,
                                              const mindloom::testing::TinyEmbeddingModel& model) {
  mindloom::testing::writeModel2VecModel(folder.path(), model);
  return loadEmbeddingModel(EmbeddingModelKind::Model2Vec, folder.path());
}

TEST(StaticEmbeddingModelTest, EmbedsATextAsTheMeanOfItsKnownTokens) {
  // Only the table's dtype changes, and the expected values do not, so every dtype must widen to
  // the same floats.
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
  // {3,4,0,0} has length 5, giving {0.6,0.8,0,0}. The mean {2,2,0,1} has length 3, giving thirds.
  EXPECT_THAT(model->encode("cat", {.normalize = true}).values,
              Pointwise(FloatEq(), {0.6f, 0.8f, 0.0f, 0.0f}));
  EXPECT_THAT(model->encode("the cat", {.normalize = true}).values,
              Pointwise(FloatEq(), {2.0f / 3, 2.0f / 3, 0.0f, 1.0f / 3}));
  EXPECT_THAT(model->encode("cat", {.normalize = false}).values,
              Pointwise(FloatEq(), {3.0f, 4.0f, 0.0f, 0.0f}));
  // A zero vector has no direction; dividing by its length would give NaN.
  EXPECT_THAT(model->encode("dog", {.normalize = true}).values, ElementsAre(0, 0, 0, 0));
}

// A long text's encoding looks at its stop between pieces of the work: a stop ends it, and a
// stop never asked for changes nothing.
TEST(StaticEmbeddingModelTest, AStopEndsTheEncodingOfALongTextAndNeverChangesItsResult) {
  mindloom::testing::TemporaryFolder folder;
  const auto model = model2VecWith(folder, mindloom::testing::tinyEmbeddingModel());
  std::string text;
  // 50,000 repeats of a 24-byte phrase make a 1,200,000-byte text.
  for (int repeat = 0; repeat < 50'000; ++repeat) text += "the cat sat on the mats ";
  std::stop_source stop;
  EncodeOptions watched;
  watched.stop = stop.get_token();
  // A stop token that is never requested must give exactly what no token gives.
  EXPECT_EQ(model->encode(text, watched).values, model->encode(text, {}).values);
  stop.request_stop();
  // With the stop requested before the call, encoding throws; any std::exception satisfies the
  // check.
  EXPECT_THROW(model->encode(text, watched), std::exception);
}

// A text of several blocks, tokenized a block at a time on several threads, embeds as the mean
// of the vectors of the ids its tokenizer gives for the whole text: no word is cut in two
// (random word lengths put words across every block size), nothing is counted twice, and a
// stretch longer than a block with no place to cut (words joined by no-break spaces) is
// taken whole.
TEST(StaticEmbeddingModelTest, EmbedsALongTextAsTheMeanOfTheWholeTextsTokens) {
  mindloom::testing::TemporaryFolder folder;
  const auto tiny = mindloom::testing::tinyEmbeddingModel();
  const auto model = model2VecWith(folder, tiny);
  // A fixed seed keeps the text, and so any failure, the same on every run.
  std::mt19937 random(11);
  const char* words[] = {"the", "cats", "mat", "mats", "Sat", "dog", "知识", "catsat", "[UNK]"};
  const char* breaks[] = {" ", "\n", "\t", "\r\n", "  "};
  std::string text;
  // Appends a word and a separator until the text reaches until bytes. A joined stretch uses
  // no-break spaces, leaving no white space to cut at.
  const auto addWords = [&](std::size_t until, bool joined) {
    while (text.size() < until) {
      text += words[random() % std::size(words)];
      text += joined ? "\u00a0" : breaks[random() % std::size(breaks)];
    }
  };
  // Three blocks of plain text, then a block and a half of joined words that cannot fit in one
  // block, then kMaxThreads + 1 more blocks.
  addWords(3 * StaticEmbeddingModel::kBlockBytes, false);
  addWords(text.size() + StaticEmbeddingModel::kBlockBytes * 3 / 2, true);
  addWords(text.size() + (StaticEmbeddingModel::kMaxThreads + 1) * StaticEmbeddingModel::kBlockBytes, false);

  const auto tokenizer =
      tokenizers::Tokenizer::fromJson(mindloom::testing::wordPieceTokenizerJson(tiny.vocabulary));
  // The reference mean comes from the whole text's ids, so it only matches block-wise work if the
  // tokenizer cuts at white space.
  ASSERT_TRUE(tokenizer.cutsAtWhiteSpace());
  std::vector<float> mean(4, 0.0f);
  float count = 0;
  for (const std::int32_t id : tokenizer.encode(text)) {
    // [UNK] is skipped here, as the model skips it.
    if (tiny.vocabulary[static_cast<std::size_t>(id)] == "[UNK]") continue;
    for (std::size_t column = 0; column < mean.size(); ++column)
      mean[column] += tiny.vectors[static_cast<std::size_t>(id)][column];
    ++count;
  }
  // Each value divides by the number of known tokens counted.
  for (float& value : mean) value /= count;  // sums of small integers: exact in any order
  // Exact equality holds because the sums are exact, as the comment on the division says.
  EXPECT_EQ(model->encode(text, {}).values, mean);
}

TEST(StaticEmbeddingModelTest, EncodesABatchAsRowsInTextOrder) {
  mindloom::testing::TemporaryFolder folder;
  const auto model = model2VecWith(folder, mindloom::testing::tinyEmbeddingModel());
  const std::vector<std::string> texts = {"the cat", "", "mat", "cat"};
  // Four texts, one of them empty, give a 4 by 4 tensor; each row must equal the single,
  // normalised encoding of its text.
  const EmbeddingTensor batch = model->encodeBatch(texts, {.normalize = true});
  EXPECT_THAT(batch.shape, ElementsAre(4, 4));
  std::vector<float> expected;
  for (const auto& text : texts) {
    const auto single = model->encode(text, {.normalize = true}).values;
    expected.insert(expected.end(), single.begin(), single.end());
  }
  EXPECT_THAT(batch.values, ElementsAreArray(expected));
  // An empty batch still reports the width: shape {0, 4}.
  EXPECT_THAT(model->encodeBatch({}, {}).shape, ElementsAre(0, 4));
}

TEST(StaticEmbeddingModelTest, EmbedsAQuantizedVocabularyLikeItsUnquantizedEquivalent) {
  mindloom::testing::TemporaryFolder plainFolder;
  const auto plain = model2VecWith(plainFolder, mindloom::testing::tinyEmbeddingModel());
  const std::vector<std::string> texts = {"The cat", "the cats sat", "mat sat",
                                          "the dog", "[UNK] the",    "dog"};
  const struct {
    Dtype mapping;
    Dtype weights;
  } cases[] = {{Dtype::I64, Dtype::F32}, {Dtype::I32, Dtype::F64}, {Dtype::U8, Dtype::F16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(inference::dtypeInfo(c.mapping).name) + " mapping, " +
                 std::string(inference::dtypeInfo(c.weights).name) + " weights");
    auto quantized = mindloom::testing::quantizedTinyEmbeddingModel();
    quantized.mappingDtype = c.mapping;
    quantized.weightsDtype = c.weights;
    mindloom::testing::TemporaryFolder folder;
    // The dimension must stay 4 and the encodings must match the plain model's, whatever the
    // mapping and weight dtypes.
    const auto model = model2VecWith(folder, quantized);
    EXPECT_EQ(model->dimension(), 4);
    EXPECT_THAT(model->encodeBatch(texts, {}).values,
                Pointwise(FloatEq(), plain->encodeBatch(texts, {}).values));
    // the + cat + ##s + sat, with "sat" and "##s" scaled rows and "the" sharing [PAD]'s row
    EXPECT_THAT(model->encode("the cats sat", {}).values,
                Pointwise(FloatEq(), std::vector<float>{1, 1.5, 0.5, 1.5}));
  }
}

TEST(StaticEmbeddingModelTest, LoadsTheSentenceTransformersStaticLayout) {
  mindloom::testing::TemporaryFolder folder;
  mindloom::testing::writeStaticEmbeddingModel(folder.path(), mindloom::testing::tinyEmbeddingModel());
  const auto model = loadEmbeddingModel(EmbeddingModelKind::StaticEmbeddings, folder.path());
  EXPECT_THAT(model->encode("the cat", {.normalize = false}).values, Pointwise(FloatEq(), {2, 2, 0, 1}));
  // The Model2Vec layout is not there.
  EXPECT_THROW(loadEmbeddingModel(EmbeddingModelKind::Model2Vec, folder.path()), EmbeddingError);

  // Nor does this layout know a quantized vocabulary's tensors.
  inference::SafetensorsWriter writer;
  writer.addFloats("embedding.weight", Dtype::F32, {7, 1}, std::vector<float>(7));
  // A table plus a mapping tensor, which only the Model2Vec layout knows, must be rejected by the
  // mapping's name.
  writer.add("mapping", Dtype::U8, {7}, std::vector<std::byte>(7));
  // Overwrites the static layout's weights inside its 0_StaticEmbedding folder.
  writer.write(folder / "0_StaticEmbedding" / "model.safetensors");
  EXPECT_THAT(
      [&] { loadEmbeddingModel(EmbeddingModelKind::StaticEmbeddings, folder.path()); },
      ThrowsMessage<EmbeddingError>(HasSubstr("unknown tensor 'mapping' (expected 'embedding.weight')")));
}

TEST(StaticEmbeddingModelTest, LeavesOutTokenIdsThatHaveNoRow) {
  // A tokenizer that does not belong to the weights must not make the model read past them.
  auto tiny = mindloom::testing::tinyEmbeddingModel();
  // Ids 4 and up now have no row and are skipped, so "the cats sat" reduces to the and cat:
  // {2,2,0,1}.
  tiny.vectors.resize(4);  // rows for [PAD] [UNK] the cat only; sat, mat and ##s have none
  mindloom::testing::TemporaryFolder folder;
  const auto model = model2VecWith(folder, tiny);
  EXPECT_THAT(model->encode("the cats sat", {}).values, Pointwise(FloatEq(), {2, 2, 0, 1}));
}

// Damages that write model.safetensors anew: from the tensors `add` puts in, or as the
// quantized tiny model after `change`.
std::function<void(const std::filesystem::path&)> weightsOf(
    std::function<void(inference::SafetensorsWriter&)> add) {
  // The returned damage writes only the tensors add puts in, replacing the whole weights file.
  return [add](const std::filesystem::path& folder) {
    inference::SafetensorsWriter writer;
    add(writer);
    writer.write(folder / "model.safetensors");
  };
}

std::function<void(const std::filesystem::path&)> quantizedWith(
    std::function<void(mindloom::testing::TinyEmbeddingModel&)> change) {
  return [change](const std::filesystem::path& folder) {
    // Starts from the quantized tiny model rather than the plain one the loop writes, so mapping
    // and weights tensors exist to damage.
    auto model = mindloom::testing::quantizedTinyEmbeddingModel();
    change(model);
    mindloom::testing::writeModel2VecModel(folder, model);
  };
}

TEST(StaticEmbeddingModelTest, ReportsWhyAModelCannotBeLoaded) {
  const auto tiny = mindloom::testing::tinyEmbeddingModel();
  // A sound 7 by 4 table, so a case that adds to it fails on the added tensor alone.
  const auto tinyTable = [](inference::SafetensorsWriter& writer) {
    writer.addFloats("embeddings", Dtype::F32, {7, 4}, std::vector<float>(28, 1.0f));
  };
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
      // A shape that takes no bytes in the file and would size every embedding.
      {"no rows of 2^62 columns", weightsOf([](auto& writer) {
         // No rows means no bytes in the file, so only the row and column limits can refuse this
         // shape.
         writer.add("embeddings", Dtype::F32, {0, 4611686018427387904}, {});
       }),
       "tensor 'embeddings' has shape [0, 4611686018427387904]; a table has 1 to 10000000 rows of 1 to 65536 "
       "values"},
      {"wider than any embedding", weightsOf([](auto& writer) {
         writer.addFloats("embeddings", Dtype::F16, {1, 65537}, std::vector<float>(65537));
       }),
       "tensor 'embeddings' has shape [1, 65537]; a table has"},
      {"a tensor the format does not have", weightsOf([&](auto& writer) {
         tinyTable(writer);
         writer.addFloats("normalizer", Dtype::F32, {4}, std::vector<float>(4));
       }),
       "unknown tensor 'normalizer' (expected 'embeddings', 'mapping', 'weights')"},
      {"mapping of floats", weightsOf([&](auto& writer) {
         tinyTable(writer);
         writer.addFloats("mapping", Dtype::F32, {7}, std::vector<float>(7));
       }),
       "tensor 'mapping' has dtype F32, not an integer dtype"},
      {"mapping of two dimensions", weightsOf([&](auto& writer) {
         tinyTable(writer);
         writer.add("mapping", Dtype::U8, {7, 1}, std::vector<std::byte>(7));
       }),
       "tensor 'mapping' has shape [7, 1]; a mapping has one entry for each of 1 to 10000000 tokens"},
      {"mapping past the rows", quantizedWith([](auto& model) { model.mapping[3] = 6; }),
       "tensor 'mapping' maps token 3 to row 6, outside the 6 rows of 'embeddings'"},
      {"mapping before the rows", quantizedWith([](auto& model) { model.mapping[0] = -1; }),
       "tensor 'mapping' maps token 0 to row -1"},
      {"a weight missing", quantizedWith([](auto& model) { model.weights.pop_back(); }),
       "tensor 'weights' has shape [6], not one weight for each of the 7 tokens"},
      {"weights of integers", weightsOf([&](auto& writer) {
         tinyTable(writer);
         writer.add("weights", Dtype::I32, {7}, std::vector<std::byte>(28));
       }),
       "tensor 'weights' has dtype I32, not F64, F32, F16 or BF16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mindloom::testing::TemporaryFolder folder;
    // Each case starts from a sound Model2Vec folder and damages one thing. The message must name
    // the folder and that damage's reason.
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
