#include "platform/inference/DecoderModel.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "platform/inference/Generator.h"
#include "platform/inference/InferenceError.h"
#include "platform/inference/kernels/KernelTable.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/TinyModelFixture.h"
#include "tests/platform/inference/NaiveDecoder.h"

namespace mindloom::platform::inference {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using testing::TinyModelShape;

std::int32_t argmax(std::span<const double> values) {
  return static_cast<std::int32_t>(std::max_element(values.begin(), values.end()) - values.begin());
}

double maxDifference(std::span<const float> actual, std::span<const double> expected) {
  double worst = 0.0;
  for (std::size_t i = 0; i < actual.size(); ++i) worst = std::max(worst, std::abs(actual[i] - expected[i]));
  return worst;
}

struct Variant {
  const char* name;
  std::function<void(TinyModelShape&)> configure;
  // Allowed logit error as a share of the largest logit. Float weights meet float rounding.
  // The quantized matvec kernels round activations per group, to int8 for 4-bit weights, which
  // costs a few percent on these narrow models (hidden 64, so one large activation sets a group's scale);
  // a wrong bit order, group or scale would cost all of it. Prompt fill with BF16 weights may
  // round activations to BF16 (2^-8 of each), which moved the logits by up to 0.3%.
  double tolerance;
};

constexpr double kFloatTolerance = 2e-4;
constexpr double kBfloatActivationTolerance = 0.01;
constexpr double kInt8ActivationTolerance = 0.08;

const Variant kVariants[] = {
    {"qwen3 tied with q/k norms, f32", [](TinyModelShape&) {}, kFloatTolerance},
    {"llama untied with llama3 rope in two shards, f32",
     [](TinyModelShape& s) {
       s.modelType = "llama";
       s.tieWordEmbeddings = false;
       s.llama3RopeScaling = true;
       s.twoShards = true;
     },
     kFloatTolerance},
    {"qwen3 tied 4-bit, bf16 scales, group 32",
     [](TinyModelShape& s) {
       s.dtype = Dtype::BF16;
       s.quantization = QuantizationSettings{4, 32};
     },
     kInt8ActivationTolerance},
    {"llama untied 4-bit with an 8-bit down_proj, llama3 rope",
     [](TinyModelShape& s) {
       s.modelType = "llama";
       s.tieWordEmbeddings = false;
       s.llama3RopeScaling = true;
       s.dtype = Dtype::BF16;
       s.quantization = QuantizationSettings{4, 64};
       s.quantizationOverrides["model.layers.1.mlp.down_proj"] = QuantizationSettings{8, 32};
     },
     kInt8ActivationTolerance},
    {"llama bf16 weights",
     [](TinyModelShape& s) {
       s.modelType = "llama";
       s.dtype = Dtype::BF16;
     },
     kBfloatActivationTolerance},
    {"qwen2 with q/k/v biases, f16",
     [](TinyModelShape& s) {
       s.modelType = "qwen2";
       s.dtype = Dtype::F16;
       s.kvHeadCount = 1;
     },
     kFloatTolerance},
    {"mistral with head_dim apart from hidden/heads",
     [](TinyModelShape& s) {
       s.modelType = "mistral";
       s.headDim = 32;
     },
     kFloatTolerance},
    // Shorter than the prompt, so the window cuts in during the fill and at every decode step.
    {"mistral with a sliding window of 3",
     [](TinyModelShape& s) {
       s.modelType = "mistral";
       s.slidingWindow = 3;
     },
     kFloatTolerance},
};

TEST(DecoderModelTest, MatchesNaiveForwardPassAtEveryStep) {
  for (const Variant& variant : kVariants) {
    SCOPED_TRACE(variant.name);
    testing::TemporaryFolder folder;
    TinyModelShape options;
    variant.configure(options);
    const testing::TinyModel tiny = testing::writeTinyModel(folder.path(), options);
    const NaiveDecoder reference(tiny);
    const auto model = DecoderModel::load(folder.path(), 3);

    std::vector<std::int32_t> tokens = {5, 17, 3, 90, 42, 8};
    KVCache cache(model->config(), 64);
    std::vector<float> logits(static_cast<std::size_t>(options.vocabSize));
    model->forward(tokens, cache, logits);  // the prompt in one chunk
    std::vector<std::int32_t> greedy;
    for (int step = 0; step < 16; ++step) {
      SCOPED_TRACE(step);
      const std::vector<double> expected = reference.nextTokenLogits(tokens);
      double largest = 0.0;
      for (const double logit : expected) largest = std::max(largest, std::abs(logit));
      const double tolerance = variant.tolerance * largest;
      ASSERT_LE(maxDifference(logits, expected), tolerance);
      const auto next =
          static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      // The greedy token must be the reference's unless the reference's top two are closer
      // than the errors allowed, where either answer is right.
      std::vector<double> ranked = expected;
      std::partial_sort(ranked.begin(), ranked.begin() + 2, ranked.end(), std::greater<>());
      if (ranked[0] - ranked[1] > 2 * tolerance) {
        ASSERT_EQ(next, argmax(expected));
      }
      greedy.push_back(next);
      tokens.push_back(next);
      model->forward(std::span(&next, 1), cache, logits);
    }

    Generator generator(*model);
    const GenerationResult result =
        generator.generate(std::span(tokens).first(6), {.maxTokens = 16, .temperature = 0.0f}, {}, {});
    EXPECT_EQ(result.tokens, greedy);
    EXPECT_EQ(result.stopReason, StopReason::MaxTokens);
  }
}

// A prompt longer than one fill step goes through the model in two chunks; the second chunk
// attends to the cache the first one wrote.
TEST(DecoderModelTest, PromptFillAcrossTheStepBoundaryEqualsTokenByToken) {
  testing::TemporaryFolder folder;
  TinyModelShape options;
  options.modelType = "llama";
  options.llama3RopeScaling = true;
  options.dtype = Dtype::F16;  // float weights multiplied by x itself: chunks and single tokens
                               // then agree to rounding
  const testing::TinyModel tiny = testing::writeTinyModel(folder.path(), options);
  const auto model = DecoderModel::load(folder.path(), 2);

  std::vector<std::int32_t> prompt(600);
  for (std::size_t i = 0; i < prompt.size(); ++i)
    prompt[i] = static_cast<std::int32_t>((i * 37 + 11) % options.vocabSize);

  KVCache chunked(model->config(), 700);
  std::vector<float> chunkedLogits(static_cast<std::size_t>(options.vocabSize));
  model->forward(std::span(prompt).first(Generator::kPromptFillStep), chunked, chunkedLogits);
  model->forward(std::span(prompt).subspan(Generator::kPromptFillStep), chunked, chunkedLogits);

  KVCache stepwise(model->config(), 700);
  std::vector<float> stepwiseLogits(static_cast<std::size_t>(options.vocabSize));
  for (const std::int32_t token : prompt) model->forward(std::span(&token, 1), stepwise, stepwiseLogits);

  ASSERT_EQ(chunked.length(), 600);
  for (std::size_t i = 0; i < stepwiseLogits.size(); ++i)
    EXPECT_NEAR(chunkedLogits[i], stepwiseLogits[i], 1e-4) << i;
  const std::vector<double> expected = NaiveDecoder(tiny).nextTokenLogits(prompt);
  EXPECT_LE(maxDifference(chunkedLogits, expected), 1e-3);
}

// Prompt fill in blocks of queries against tiles of keys, with tiles far smaller than the
// defaults so that a short prompt crosses every edge: query blocks that end inside a chunk,
// key tiles that straddle the chunk start and the causal diagonal, tiles wholly outside a
// row's window, and the running softmax combining several tiles per row. Decode steps (chunks
// of 1) with short decode ranges split the context as a long one would, so that the merge of
// the ranges' partial softmaxes is checked, with and without a window; they are kept out of
// the products' loop, where a short context goes whole.
struct BlockedFill {
  const char* name;
  std::function<void(TinyModelShape&)> configure;
  AttentionTiling tiling;
  std::vector<int> chunks;  // token counts of successive forward passes
  double tolerance = kFloatTolerance;
};

TEST(DecoderModelTest, BlockedFillMatchesNaiveAfterEveryChunk) {
  const BlockedFill cases[] = {
      {"two query heads per kv head, chunks and a decode step between",
       [](TinyModelShape& s) { s.modelType = "llama"; },
       {.queryTokens = 4, .keyPositions = 5},
       {9, 1, 13}},
      {"four query heads on one kv head, one chunk of many tiles",
       [](TinyModelShape& s) {
         s.modelType = "qwen2";
         s.kvHeadCount = 1;
       },
       {.queryTokens = 3, .keyPositions = 7},
       {20}},
      {"window of 3 inside one tile of 5",
       [](TinyModelShape& s) {
         s.modelType = "mistral";
         s.slidingWindow = 3;
       },
       {.queryTokens = 4, .keyPositions = 5},
       {7, 9, 1, 6}},
      {"window of 6 over tiles of 2",
       [](TinyModelShape& s) {
         s.modelType = "mistral";
         s.slidingWindow = 6;
       },
       {.queryTokens = 2, .keyPositions = 2},
       {11, 10}},
      {"window longer than the prompt",
       [](TinyModelShape& s) {
         s.modelType = "mistral";
         s.slidingWindow = 100;
       },
       {.queryTokens = 4, .keyPositions = 3},
       {12, 5}},
      // Up to 7 positions (14 over two threads per kv head) each key/value head's attention runs
      // in the loop of its projections, on the thread that finished it; from the eighth, in a
      // loop of its own.
      {"decode steps with their projections, then in ranges of 2 positions, two query heads per kv head",
       [](TinyModelShape& s) { s.modelType = "llama"; },
       {.decodeRangePositions = 2, .fusedDecodePositions = 14},
       {5, 1, 1, 1, 1, 1, 1}},
      {"decode steps in ranges of 3 positions, four query heads on one kv head",
       [](TinyModelShape& s) {
         s.modelType = "qwen2";
         s.kvHeadCount = 1;
       },
       {.decodeRangePositions = 3, .fusedDecodePositions = 0},
       {9, 1, 1, 1, 1}},
      {"decode steps in ranges of 1 position within a window of 5",
       [](TinyModelShape& s) {
         s.modelType = "mistral";
         s.slidingWindow = 5;
       },
       {.decodeRangePositions = 1, .fusedDecodePositions = 0},
       {8, 1, 1, 1}},
      // The merged ranges feed quantized products, whose int8 input rounds what they hand on.
      {"4-bit weights, decode steps in ranges of 2 positions",
       [](TinyModelShape& s) {
         s.dtype = Dtype::BF16;
         s.quantization = QuantizationSettings{4, 32};
       },
       {.decodeRangePositions = 2, .fusedDecodePositions = 0},
       {6, 1, 1, 1, 1},
       kInt8ActivationTolerance},
      // Dot products per query head and position, for chunks and single tokens alike: the keys
      // and values are read in conversions of a few dozen positions, past one of which this goes.
      {"row by row everywhere",
       [](TinyModelShape& s) { s.modelType = "llama"; },
       {.minBlockedTokens = 1000, .groupedDecode = false},
       {5, 1, 40, 1}},
  };
  for (const BlockedFill& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryFolder folder;
    TinyModelShape options;
    c.configure(options);
    const testing::TinyModel tiny = testing::writeTinyModel(folder.path(), options);
    const NaiveDecoder reference(tiny);
    const auto model = DecoderModel::load(folder.path(), 3, c.tiling);

    std::vector<std::int32_t> prompt;
    KVCache cache(model->config(), 64);
    std::vector<float> logits(static_cast<std::size_t>(options.vocabSize));
    for (const int chunk : c.chunks) {
      const std::size_t begin = prompt.size();
      for (int i = 0; i < chunk; ++i)
        prompt.push_back(static_cast<std::int32_t>((prompt.size() * 37 + 11) % options.vocabSize));
      model->forward(std::span(prompt).subspan(begin), cache, logits);
      SCOPED_TRACE(prompt.size());
      const std::vector<double> expected = reference.nextTokenLogits(prompt);
      double largest = 0.0;
      for (const double logit : expected) largest = std::max(largest, std::abs(logit));
      ASSERT_LE(maxDifference(logits, expected), c.tolerance * largest);
    }
  }
}

// An 8-bit model of a real width (SmolLM 135M's layers: hidden 576, nine heads of 64 on three
// key/value heads, MLP 1536) with random weights, against the same model unquantized. The SIMD
// kernels round each product's input to int8 per group, as for 4-bit weights; that rounding
// costs the logits a few times what the weights' own rounding to 8 bits does, and must keep the
// 8-bit model far closer to the float one than the 4-bit model is, or 8 bits buy nothing. The
// reference kernels multiply by x itself and show the weights' share alone. Compared after a
// prompt fill (the matmul kernels) and after decoding steps (the matvec kernels).
TEST(DecoderModelTest, EightBitModelKeepsItsPrecisionWithRoundedInputs) {
  TinyModelShape shape;
  shape.modelType = "llama";
  shape.hiddenSize = 576;
  shape.intermediateSize = 1536;
  shape.layerCount = 3;
  shape.headCount = 9;
  shape.kvHeadCount = 3;
  shape.headDim = 64;
  shape.vocabSize = 1024;
  testing::TemporaryFolder floatFolder, eightBitFolder, fourBitFolder;
  const testing::TinyModel floatWeights = testing::writeTinyModel(floatFolder.path(), shape);
  const NaiveDecoder floatModel(floatWeights);
  shape.quantization = QuantizationSettings{8, 64};
  testing::writeTinyModel(eightBitFolder.path(), shape);
  const auto model = DecoderModel::load(eightBitFolder.path(), 3);
  shape.quantization = QuantizationSettings{4, 64};
  testing::writeTinyModel(fourBitFolder.path(), shape);
  const auto fourBitModel = DecoderModel::load(fourBitFolder.path(), 3);

  std::vector<std::int32_t> tokens = {5, 917, 3, 90, 442, 8, 61, 700, 13};
  constexpr int kPrompt = 7;
  std::vector<double> expected;  // the float model's logits after the prompt, then after each step
  for (int length = kPrompt; length <= static_cast<int>(tokens.size()); ++length) {
    const std::vector<double> step = floatModel.nextTokenLogits(std::span(tokens).first(length));
    expected.insert(expected.end(), step.begin(), step.end());
  }
  const auto logitsWith = [&](const kernels::KernelTable& table, DecoderModel& quantized) {
    const kernels::ScopedKernels use(table);
    KVCache cache(quantized.config(), 16);
    std::vector<float> logits(static_cast<std::size_t>(shape.vocabSize)), all;
    quantized.forward(std::span(tokens).first(kPrompt), cache, logits);
    all.insert(all.end(), logits.begin(), logits.end());
    for (std::size_t next = kPrompt; next < tokens.size(); ++next) {
      quantized.forward(std::span(tokens).subspan(next, 1), cache, logits);
      all.insert(all.end(), logits.begin(), logits.end());
    }
    return all;
  };
  const auto rmsDifference = [](std::span<const float> a, const auto& b) {
    double squares = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) squares += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(squares / static_cast<double>(a.size()));
  };

  const std::vector<float> exactInputs = logitsWith(kernels::referenceKernels(), *model);
  const double weightsError = rmsDifference(exactInputs, expected);
  const double fourBitWeightsError =
      rmsDifference(logitsWith(kernels::referenceKernels(), *fourBitModel), expected);
  double largest = 0.0;
  for (const double logit : expected) largest = std::max(largest, std::abs(logit));
  // 8 bits cost the logits a little, but must not cost nothing: the model is quantized.
  EXPECT_GT(weightsError, 1e-4 * largest);
  EXPECT_LT(weightsError, 1e-2 * largest);  // about 1.4e-3 of the largest logit
  std::vector<std::pair<std::string, kernels::KernelTable>> variants;
  if (kernels::cpuHasAvx2Fma()) variants.emplace_back("avx2", kernels::avx2Kernels());
  if (kernels::cpuHasAvxVnni()) variants.emplace_back("avxvnni", kernels::avxVnniKernels());
  if (kernels::cpuHasAvx512()) variants.emplace_back("avx512", kernels::avx512Kernels());
  for (const auto& [name, table] : variants) {
    SCOPED_TRACE(name);
    const std::vector<float> roundedInputs = logitsWith(table, *model);
    const double inputsError = rmsDifference(roundedInputs, exactInputs);
    const double bothError = rmsDifference(roundedInputs, expected);
    // Inputs rounded to int8 cost 2.2 to 2.9 times the weights' error (0.42 to 0.55 rms against
    // 0.19, the largest logit 138), both together 0.16 to 0.20 of the 4-bit weights' error. A
    // rounding of x one bit coarser costs 4.5 to 4.8 times, and 0.31 to 0.33; values of x in
    // the wrong columns far more.
    EXPECT_LT(inputsError, 4.0 * weightsError) << "rms logit error of the 8-bit weights " << weightsError
                                               << ", of the rounded inputs " << inputsError;
    EXPECT_LT(bothError, 0.25 * fourBitWeightsError)
        << "rms logit error of the 8-bit model with rounded inputs " << bothError << ", of the 4-bit weights "
        << fourBitWeightsError;
  }
}

TEST(DecoderModelTest, RejectsTokensOutsideTheVocabularyAndAFullCache) {
  testing::TemporaryFolder folder;
  testing::writeTinyModel(folder.path(), TinyModelShape{});
  const auto model = DecoderModel::load(folder.path(), 2);
  KVCache cache(model->config(), 4);
  std::vector<float> logits(static_cast<std::size_t>(model->config().vocabSize));
  const std::int32_t outside[] = {1, 96};
  EXPECT_THAT([&] { model->forward(outside, cache, logits); },
              ThrowsMessage<InferenceError>(HasSubstr("token id 96 is outside the vocabulary of 96")));
  const std::int32_t five[] = {1, 2, 3, 4, 5};
  EXPECT_THAT([&] { model->forward(five, cache, logits); },
              ThrowsMessage<InferenceError>(HasSubstr("do not fit the context of 4")));
  EXPECT_EQ(cache.length(), 0);
}

TEST(DecoderModelTest, AStoppedPassLeavesTheCacheAndLogitsAsTheyWere) {
  testing::TemporaryFolder folder;
  testing::writeTinyModel(folder.path(), TinyModelShape{});
  const auto model = DecoderModel::load(folder.path(), 2);
  KVCache cache(model->config(), 8);
  std::vector<float> logits(static_cast<std::size_t>(model->config().vocabSize));
  const std::int32_t prompt[] = {1, 2, 3, 4};
  ASSERT_TRUE(model->forward(std::span(prompt).first(2), cache, logits));
  const std::vector<float> afterFirstChunk = logits;

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(model->forward(std::span(prompt).subspan(2), cache, logits, stop.get_token()));
  EXPECT_EQ(cache.length(), 2);
  EXPECT_EQ(logits, afterFirstChunk);
}

// A model keeps one pass's buffers for the next; passes on other threads with their own caches
// must still each work in buffers of their own. Prompts of different lengths on each thread,
// so that a pass handed buffers another is using, or too short ones, gives other logits.
TEST(DecoderModelTest, PassesOnSeveralThreadsKeepTheirOwnBuffers) {
  testing::TemporaryFolder folder;
  testing::writeTinyModel(folder.path(), TinyModelShape{});
  const auto model = DecoderModel::load(folder.path(), 2);
  const std::size_t vocabulary = static_cast<std::size_t>(model->config().vocabSize);
  const auto promptOf = [&](std::size_t length, std::int32_t seed) {
    std::vector<std::int32_t> prompt(length);
    for (std::size_t i = 0; i < length; ++i)
      prompt[i] = static_cast<std::int32_t>((i * 31 + static_cast<std::size_t>(seed)) % vocabulary);
    return prompt;
  };
  // A prompt in one pass, then two single tokens.
  const auto run = [&](const std::vector<std::int32_t>& prompt) {
    KVCache cache(model->config(), static_cast<int>(prompt.size()) + 2);
    std::vector<float> logits(vocabulary);
    model->forward(prompt, cache, logits);
    for (const std::int32_t token : {3, 5}) model->forward(std::span(&token, 1), cache, logits);
    return logits;
  };
  const std::vector<std::vector<std::int32_t>> prompts = {promptOf(40, 1), promptOf(7, 2), promptOf(23, 3)};
  std::vector<std::vector<float>> alone;
  for (const auto& prompt : prompts) alone.push_back(run(prompt));

  std::vector<std::vector<float>> together(prompts.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t p = 0; p < prompts.size(); ++p)
      threads.emplace_back([&, p] {
        for (int repeat = 0; repeat < 20; ++repeat) {
          together[p] = run(prompts[p]);
          if (together[p] != alone[p]) return;
        }
      });
  }
  for (std::size_t p = 0; p < prompts.size(); ++p) EXPECT_EQ(together[p], alone[p]) << "prompt " << p;
}

// ---- Malformed model folders

using Json = nlohmann::json;

Json readJson(const std::filesystem::path& file) { return Json::parse(std::ifstream(file)); }
void writeJson(const std::filesystem::path& file, const Json& json) { std::ofstream(file) << json.dump(); }
void editConfig(const std::filesystem::path& folder, const std::function<void(Json&)>& edit) {
  Json config = readJson(folder / "config.json");
  edit(config);
  writeJson(folder / "config.json", config);
}

struct BadFolder {
  const char* name;
  bool twoShards;
  std::function<void(const std::filesystem::path&)> damage;
  const char* reason;
};

TEST(DecoderModelTest, RejectsMalformedModelFolders) {
  const BadFolder cases[] = {
      {"config hidden size disagrees with the tensors", false,
       [](const auto& f) {
         editConfig(f, [](Json& c) {
           c["hidden_size"] = 48;
           c["head_dim"] = 12;
         });
       },
       "config.json implies"},
      {"config asks for a layer the files lack", false,
       [](const auto& f) { editConfig(f, [](Json& c) { c["num_hidden_layers"] = 3; }); },
       "model has no tensor 'model.layers.2.input_layernorm.weight'"},
      {"untied config without lm_head", false,
       [](const auto& f) { editConfig(f, [](Json& c) { c["tie_word_embeddings"] = false; }); },
       "model has no tensor 'lm_head.weight'"},
      {"unknown model_type", false,
       [](const auto& f) { editConfig(f, [](Json& c) { c["model_type"] = "gpt_neox"; }); },
       "model_type 'gpt_neox' is not supported"},
      {"query heads not a multiple of kv heads", false,
       [](const auto& f) { editConfig(f, [](Json& c) { c["num_key_value_heads"] = 3; }); },
       "not a multiple of num_key_value_heads 3"},
      {"negative dimension", false,
       [](const auto& f) { editConfig(f, [](Json& c) { c["intermediate_size"] = -128; }); },
       "intermediate_size is -128"},
      {"config.json is not JSON", false,
       [](const auto& f) { std::ofstream(f / "config.json") << "{\"model_type\":"; },
       "config.json is not valid JSON"},
      {"no weights at all", false, [](const auto& f) { std::filesystem::remove(f / "model.safetensors"); },
       "has neither model.safetensors nor"},
      {"truncated weights file", false,
       [](const auto& f) {
         std::filesystem::resize_file(f / "model.safetensors",
                                      std::filesystem::file_size(f / "model.safetensors") - 100);
       },
       "outside the"},
      {"shard name climbing out of the folder", true,
       [](const auto& f) {
         Json index = readJson(f / "model.safetensors.index.json");
         index["weight_map"]["model.norm.weight"] = "../model-00002-of-00002.safetensors";
         writeJson(f / "model.safetensors.index.json", index);
       },
       "not a file in the model folder"},
      {"absolute shard path", true,
       [](const auto& f) {
         Json index = readJson(f / "model.safetensors.index.json");
         index["weight_map"]["model.norm.weight"] = "/etc/passwd";
         writeJson(f / "model.safetensors.index.json", index);
       },
       "not a file in the model folder"},
      {"index names a shard that is missing", true,
       [](const auto& f) { std::filesystem::remove(f / "model-00002-of-00002.safetensors"); }, "cannot open"},
  };
  for (const BadFolder& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryFolder folder;
    TinyModelShape options;
    options.twoShards = c.twoShards;
    testing::writeTinyModel(folder.path(), options);
    c.damage(folder.path());
    EXPECT_THAT([&] { DecoderModel::load(folder.path(), 1); },
                ThrowsMessage<InferenceError>(HasSubstr(c.reason)));
  }
}

// Quantized files whose packing disagrees with config.json's bits must fail on the shapes,
// not read past a row.
TEST(DecoderModelTest, RejectsQuantizationSettingsThatDisagreeWithTheFiles) {
  const std::pair<const char*, std::function<void(Json&)>> cases[] = {
      {"8 bits for 4-bit data", [](Json& c) { c["quantization"]["bits"] = 8; }},
      {"group 32 for group-64 scales", [](Json& c) { c["quantization"]["group_size"] = 32; }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    testing::TemporaryFolder folder;
    TinyModelShape options;
    options.quantization = QuantizationSettings{4, 64};
    testing::writeTinyModel(folder.path(), options);
    editConfig(folder.path(), edit);
    EXPECT_THROW(DecoderModel::load(folder.path(), 1), InferenceError);
  }
  testing::TemporaryFolder folder;
  TinyModelShape options;
  options.quantization = QuantizationSettings{4, 64};
  testing::writeTinyModel(folder.path(), options);
  editConfig(folder.path(), [](Json& c) {
    c.erase("quantization");
    c.erase("quantization_config");
  });
  EXPECT_THAT([&] { DecoderModel::load(folder.path(), 1); },
              ThrowsMessage<InferenceError>(HasSubstr("config.json has no quantization settings")));
}

}  // namespace
}  // namespace mindloom::platform::inference
