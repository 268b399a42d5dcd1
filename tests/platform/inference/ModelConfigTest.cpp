/*
 * Checks ModelConfig::parse and ModelConfig::load against JSON text. Two trimmed hub configs and a
 * minimal qwen2 one check derived dimensions, defaults taken from model_type, end ids, rope
 * scaling and per-module quantization. Small generated configs check how sliding_window and
 * use_sliding_window combine. Broken or single-edit configs must each throw an InferenceError
 * whose message contains a given phrase, so ModelConfig's wording has to keep those phrases. load
 * is run on a temporary folder that holds both config.json and generation_config.json.
 */
#include "platform/inference/ModelConfig.h"

#include <gmock/gmock.h>

#include <fstream>
#include <optional>
#include <tuple>

#include "platform/inference/InferenceError.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::platform::inference {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Trimmed from the config.json of mlx-community/Meta-Llama-3.1-8B-Instruct-4bit.
constexpr const char* kLlama31Config = R"({
  "architectures": ["LlamaForCausalLM"], "attention_bias": false, "bos_token_id": 128000,
  "eos_token_id": [128001, 128008, 128009], "hidden_act": "silu", "hidden_size": 4096,
  "intermediate_size": 14336, "max_position_embeddings": 131072, "model_type": "llama",
  "num_attention_heads": 32, "num_hidden_layers": 32, "num_key_value_heads": 8,
  "quantization": {"group_size": 64, "bits": 4},
  "rms_norm_eps": 1e-05,
  "rope_scaling": {"factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
                   "original_max_position_embeddings": 8192, "rope_type": "llama3"},
  "rope_theta": 500000.0, "tie_word_embeddings": false, "vocab_size": 128256})";

// Trimmed from Qwen/Qwen3-0.6B, quantized by MLX with one module kept at 8 bits.
constexpr const char* kQwen3Config = R"({
  "model_type": "qwen3", "hidden_size": 1024, "intermediate_size": 3072, "num_hidden_layers": 28,
  "num_attention_heads": 16, "num_key_value_heads": 8, "head_dim": 128, "vocab_size": 151936,
  "max_position_embeddings": 40960, "rms_norm_eps": 1e-06, "rope_theta": 1000000, "rope_scaling": null,
  "tie_word_embeddings": true, "eos_token_id": 151645,
  "quantization": {"group_size": 64, "bits": 4, "model.layers.0.mlp.down_proj": {"group_size": 32, "bits": 8},
                   "model.layers.1.mlp.gate": false}})";

TEST(ModelConfigTest, ReadsTheHubConfigs) {
  const ModelConfig llama = ModelConfig::parse(kLlama31Config);
  EXPECT_EQ(llama.architecture, Architecture::Llama);
  EXPECT_EQ(llama.headDim, 128);
  // head_dim is absent here, so headDim is 4096 / 32 = 128 and kvDim is 8 key-value heads × 128 =
  // 1024.
  EXPECT_EQ(llama.kvDim(), 1024);
  EXPECT_THAT(llama.eosTokenIds, ElementsAre(128001, 128008, 128009));
  ASSERT_TRUE(llama.ropeScaling);
  EXPECT_EQ(llama.ropeScaling->originalMaxPositions, 8192.0);
  EXPECT_FALSE(llama.tieWordEmbeddings);
  EXPECT_FALSE(llama.qkvBias);
  // q_proj has no entry of its own in "quantization", so it gets the file-wide 4 bits.
  EXPECT_EQ(llama.quantizationFor("model.layers.3.self_attn.q_proj").bits, 4);

  const ModelConfig qwen = ModelConfig::parse(kQwen3Config);
  EXPECT_EQ(qwen.headDim, 128);  // not hidden_size / heads, which is 64
  // queryDim is 16 heads × the explicit head_dim 128 = 2048, which is twice hidden_size.
  EXPECT_EQ(qwen.queryDim(), 2048);
  // The JSON has no key for it, so qkNorm can only come from model_type "qwen3".
  EXPECT_TRUE(qwen.qkNorm);
  EXPECT_TRUE(qwen.tieWordEmbeddings);
  // "rope_scaling": null has to read as no scaling, the same as a missing key.
  EXPECT_FALSE(qwen.ropeScaling);
  EXPECT_EQ(qwen.quantizationFor("model.layers.0.mlp.down_proj").bits, 8);
  EXPECT_EQ(qwen.quantizationFor("model.layers.0.mlp.down_proj").groupSize, 32);
  // Layer 1's down_proj has no entry; the `false` entry names a different module, so the file-wide
  // 4 bits apply.
  EXPECT_EQ(qwen.quantizationFor("model.layers.1.mlp.down_proj").bits, 4);

  // The config has no bias keys and no head_dim, so the bias flags follow model_type and headDim
  // is 896 / 14 = 64.
  const ModelConfig qwen2 = ModelConfig::parse(
      R"({"model_type": "qwen2", "hidden_size": 896, "intermediate_size": 4864, "num_hidden_layers": 24,
          "num_attention_heads": 14, "num_key_value_heads": 2, "vocab_size": 151936,
          "max_position_embeddings": 32768})");
  EXPECT_TRUE(qwen2.qkvBias);
  EXPECT_FALSE(qwen2.outputBias);
  EXPECT_EQ(qwen2.headDim, 64);
}

TEST(ModelConfigTest, ReadsTheSlidingWindow) {
  // Builds a minimal valid config; `extra` is pasted after the last field, so it must start with a
  // comma or be empty.
  const auto config = [](const std::string& modelType, const std::string& extra) {
    return R"({"model_type": ")" + modelType +
           R"(", "hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 2,
               "num_attention_heads": 4, "vocab_size": 96, "max_position_embeddings": 4096)" +
           extra + "}";
  };
  // Each case is a trace name, the JSON and the expected window. A null window or
  // "use_sliding_window": false gives no window, even when sliding_window holds a number such as
  // 131072.
  const std::tuple<const char*, std::string, std::optional<int>> cases[] = {
      {"mistral 7b v0.1", config("mistral", R"(, "sliding_window": 4096)"), 4096},
      {"mistral v0.3 writes null", config("mistral", R"(, "sliding_window": null)"), std::nullopt},
      {"llama has none", config("llama", ""), std::nullopt},
      {"qwen2 turned off",
       config("qwen2", R"(, "sliding_window": 131072, "use_sliding_window": false, "max_window_layers": 28)"),
       std::nullopt},
      {"qwen2 turned on", config("qwen2", R"(, "sliding_window": 512, "use_sliding_window": true)"), 512},
      {"qwen3 turned off with null",
       config("qwen3", R"(, "sliding_window": null, "use_sliding_window": false)"), std::nullopt},
  };
  for (const auto& [name, json, window] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ModelConfig::parse(json).slidingWindow, window);
  }
  // Zero, negative and string windows fail, and so does a flag that is not a JSON boolean.
  const std::pair<std::string, std::string> rejected[] = {
      {config("mistral", R"(, "sliding_window": 0)"), "sliding_window is 0"},
      {config("mistral", R"(, "sliding_window": -4096)"), "sliding_window is -4096"},
      {config("mistral", R"(, "sliding_window": "4096")"), "sliding_window is not an integer"},
      {config("qwen2", R"(, "sliding_window": 512, "use_sliding_window": "yes")"),
       "use_sliding_window is not true or false"},
  };
  for (const auto& [json, reason] : rejected) {
    SCOPED_TRACE(reason);
    // The init-capture gives the lambda its own reference to the structured binding.
    EXPECT_THAT([&json = json] { ModelConfig::parse(json); },
                ThrowsMessage<InferenceError>(HasSubstr(reason)));
  }
}

TEST(ModelConfigTest, MergesTheEndIdsOfGenerationConfig) {
  testing::TemporaryFolder folder;
  // Each std::ofstream is a temporary, so it is flushed and closed at the end of its statement,
  // before load reads the folder.
  std::ofstream(folder / "config.json") << kQwen3Config;
  std::ofstream(folder / "generation_config.json") << R"({"eos_token_id": [151645, 151643], "top_p": 0.95})";
  // config.json lists only 151645; the result holds both ids in the order of
  // generation_config.json.
  EXPECT_THAT(ModelConfig::load(folder.path()).eosTokenIds, ElementsAre(151645, 151643));
}

TEST(ModelConfigTest, RejectsConfigsItCannotRun) {
  // Covers a missing required size, a model_type that is named but unsupported, and no model_type
  // at all.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"model_type": "llama", "hidden_size": 4096})", "config.json has no intermediate_size"},
      {R"({"model_type": "phi3"})", "model_type 'phi3' is not supported"},
      {R"({"hidden_size": 8})", "config.json has no model_type"},
  };
  for (const auto& [json, reason] : cases) {
    SCOPED_TRACE(json);
    EXPECT_THAT([&json = json] { ModelConfig::parse(json); },
                ThrowsMessage<InferenceError>(HasSubstr(reason)));
  }
  // Replaces the first occurrence of `from` in the llama text. `from` must occur, or find returns
  // npos and replace throws std::out_of_range instead of yielding a test case.
  const auto edited = [](const std::string& from, const std::string& to) {
    std::string text = kLlama31Config;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each edit breaks one field of an otherwise valid config, so the expected phrase pins down
  // which check fired.
  const std::pair<std::string, std::string> edits[] = {
      {edited(R"("rope_type": "llama3")", R"("rope_type": "yarn")"),
       "rope_scaling type 'yarn' is not supported"},
      {edited(R"("bits": 4)", R"("bits": 3)"), "3 bits; only 4 and 8"},
      {edited(R"("group_size": 64)", R"("group_size": 48)"), "group size 48"},
      {edited(R"("num_key_value_heads": 8)", R"("num_key_value_heads": 0)"), "num_key_value_heads is 0"},
      {edited(R"("hidden_size": 4096)", R"("hidden_size": 4096.5)"), "hidden_size is not an integer"},
      {edited(R"("eos_token_id": [128001, 128008, 128009])", R"("eos_token_id": ["</s>"])"), "eos_token_id"},
      {edited(R"("rope_theta": 500000.0)", R"("rope_theta": -1)"), "rope_theta is -1"},
  };
  for (const auto& [json, reason] : edits) {
    SCOPED_TRACE(reason);
    EXPECT_THAT([&json = json] { ModelConfig::parse(json); },
                ThrowsMessage<InferenceError>(HasSubstr(reason)));
  }
}

}  // namespace
}  // namespace mindloom::platform::inference
