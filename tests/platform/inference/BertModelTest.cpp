#include "platform/inference/BertModel.h"

#include <gmock/gmock.h>

#include <cmath>
#include <fstream>
#include <map>

#include "platform/inference/InferenceError.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/TinyModelFixture.h"

namespace mindloom::platform::inference {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using Tensors = std::map<std::string, std::vector<float>>;
using Rows = std::vector<std::vector<double>>;

// BERT written out plainly in double precision: embeddings, then per layer self-attention and a
// GELU feed-forward, each followed by residual and LayerNorm; pooled by mean or first token.
class NaiveBert {
 public:
  NaiveBert(const Tensors& tensors, const testing::TinyBertShape& options) : m_t(tensors), m_shape(options) {}

  std::vector<double> encode(const std::vector<std::int32_t>& tokens) const {
    const int hidden = m_shape.hiddenSize;
    const std::size_t n = tokens.size();
    Rows x(n, std::vector<double>(hidden));
    for (std::size_t t = 0; t < n; ++t) {
      for (int i = 0; i < hidden; ++i)
        x[t][i] = at("embeddings.word_embeddings.weight", tokens[t] * hidden + i) +
                  at("embeddings.position_embeddings.weight", t * hidden + i) +
                  at("embeddings.token_type_embeddings.weight", i);
      layerNorm(x[t], "embeddings.LayerNorm");
    }
    const int headDim = hidden / m_shape.headCount;
    for (int layer = 0; layer < m_shape.layerCount; ++layer) {
      const std::string p = "encoder.layer." + std::to_string(layer) + ".";
      Rows q(n), k(n), v(n);
      for (std::size_t t = 0; t < n; ++t) {
        q[t] = linear(p + "attention.self.query", x[t]);
        k[t] = linear(p + "attention.self.key", x[t]);
        v[t] = linear(p + "attention.self.value", x[t]);
      }
      Rows next = x;
      for (std::size_t t = 0; t < n; ++t) {
        std::vector<double> attention(hidden, 0.0);
        for (int head = 0; head < m_shape.headCount; ++head) {
          std::vector<double> weights(n);
          double total = 0.0;
          for (std::size_t s = 0; s < n; ++s) {
            double score = 0.0;
            for (int i = 0; i < headDim; ++i) score += q[t][head * headDim + i] * k[s][head * headDim + i];
            total += weights[s] = std::exp(score / std::sqrt(static_cast<double>(headDim)));
          }
          for (std::size_t s = 0; s < n; ++s)
            for (int i = 0; i < headDim; ++i)
              attention[head * headDim + i] += weights[s] / total * v[s][head * headDim + i];
        }
        const std::vector<double> out = linear(p + "attention.output.dense", attention);
        for (int i = 0; i < hidden; ++i) next[t][i] += out[i];
        layerNorm(next[t], p + "attention.output.LayerNorm");
        std::vector<double> inner = linear(p + "intermediate.dense", next[t]);
        for (double& value : inner) value = 0.5 * value * (1.0 + std::erf(value / std::sqrt(2.0)));
        const std::vector<double> down = linear(p + "output.dense", inner);
        for (int i = 0; i < hidden; ++i) next[t][i] += down[i];
        layerNorm(next[t], p + "output.LayerNorm");
      }
      x = next;
    }
    if (m_shape.pooling == "cls") return x[0];
    std::vector<double> mean(hidden, 0.0);
    for (const auto& row : x)
      for (int i = 0; i < hidden; ++i) mean[i] += row[i] / static_cast<double>(n);
    return mean;
  }

 private:
  double at(const std::string& name, std::size_t index) const { return m_t.at(name).at(index); }

  std::vector<double> linear(const std::string& module, const std::vector<double>& x) const {
    const std::vector<float>& w = m_t.at(module + ".weight");
    const std::vector<float>& b = m_t.at(module + ".bias");
    std::vector<double> y(b.begin(), b.end());
    for (std::size_t row = 0; row < y.size(); ++row)
      for (std::size_t col = 0; col < x.size(); ++col) y[row] += w[row * x.size() + col] * x[col];
    return y;
  }

  void layerNorm(std::vector<double>& x, const std::string& name) const {
    double mean = 0.0, variance = 0.0;
    for (const double value : x) mean += value / static_cast<double>(x.size());
    for (const double value : x) variance += (value - mean) * (value - mean) / static_cast<double>(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      x[i] = (x[i] - mean) / std::sqrt(variance + 1e-12) * at(name + ".weight", i) + at(name + ".bias", i);
  }

  const Tensors& m_t;
  const testing::TinyBertShape& m_shape;
};

TEST(BertModelTest, MatchesNaiveEncoderForEachPoolingAndDtype) {
  struct Case {
    const char* name;
    std::string pooling;  // as 1_Pooling/config.json says; empty: no such file
    Dtype dtype;
    bool taskPrefix;
    double tolerance = 1e-4;
  };
  const Case cases[] = {
      {"mean pooling, f32", "mean", Dtype::F32, false},
      {"cls pooling, f16", "cls", Dtype::F16, false},
      // With BF16 weights the products of several tokens may round x to BF16 (2^-8 of itself),
      // which moved these outputs by up to 0.005; a misread weight moves them by far more.
      {"no pooling config means mean, bf16, bert. prefix", "", Dtype::BF16, true, 1e-2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryFolder folder;
    testing::TinyBertShape options;
    options.pooling = c.pooling;
    options.dtype = c.dtype;
    options.taskPrefix = c.taskPrefix;
    const Tensors tensors = testing::writeTinyBertModel(folder.path(), options);
    if (c.pooling.empty()) options.pooling = "mean";
    const auto model = BertModel::load(folder.path(), 3);
    EXPECT_EQ(model->pooling(), options.pooling == "cls" ? BertPooling::Cls : BertPooling::Mean);
    for (const std::vector<std::int32_t>& tokens :
         {std::vector<std::int32_t>{1, 7, 22, 49, 2}, std::vector<std::int32_t>{3},
          std::vector<std::int32_t>(16, 5)}) {
      const std::vector<float> actual = model->encode(tokens);
      const std::vector<double> expected = NaiveBert(tensors, options).encode(tokens);
      ASSERT_EQ(actual.size(), expected.size());
      for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], c.tolerance) << i;
    }
  }
}

TEST(BertModelTest, RejectsBadInputAndMalformedFolders) {
  testing::TemporaryFolder folder;
  testing::writeTinyBertModel(folder.path(), {});
  const auto model = BertModel::load(folder.path(), 2);
  EXPECT_THAT([&] { model->encode(std::vector<std::int32_t>(17, 1)); },
              ThrowsMessage<InferenceError>(HasSubstr("17 tokens exceed the model's 16 positions")));
  EXPECT_THAT([&] { model->encode(std::vector<std::int32_t>{50}); },
              ThrowsMessage<InferenceError>(HasSubstr("token id 50 is outside")));

  const std::pair<std::string, std::string> configs[] = {
      {R"({"model_type": "bert", "hidden_size": 48, "num_hidden_layers": 2, "num_attention_heads": 4,
           "intermediate_size": 64, "vocab_size": 50, "max_position_embeddings": 16, "type_vocab_size": 2})",
       "config.json implies [50, 48]"},
      {R"({"model_type": "bert", "hidden_size": 32, "num_hidden_layers": 3, "num_attention_heads": 4,
           "intermediate_size": 64, "vocab_size": 50, "max_position_embeddings": 16, "type_vocab_size": 2})",
       "model has no tensor 'encoder.layer.2.attention.self.query.weight'"},
      {R"({"model_type": "roberta"})", "model_type 'roberta' is not a BERT encoder"},
      {R"({"model_type": "bert", "hidden_act": "relu"})", "hidden_act 'relu' is not supported"},
  };
  for (const auto& [config, reason] : configs) {
    SCOPED_TRACE(reason);
    std::ofstream(folder / "config.json") << config;
    EXPECT_THAT([&] { BertModel::load(folder.path(), 1); }, ThrowsMessage<InferenceError>(HasSubstr(reason)));
  }
}

// 1_Pooling/config.json comes with the download: whatever it holds, a load fails with this
// library's own error, never with the JSON library's.
TEST(BertModelTest, APoolingConfigOfTheWrongShapeIsRefusedWithTheLibrarysError) {
  const struct {
    const char* pooling;
    const char* reason;  // empty: loads
  } cases[] = {
      {R"({"pooling_mode_cls_token":true})", ""},
      {R"({"pooling_mode_cls_token":null,"pooling_mode_mean_tokens":true})", ""},
      {R"({"pooling_mode_cls_token":1})", "1_Pooling/config.json pooling_mode_cls_token is not a boolean"},
      {R"({"pooling_mode_mean_tokens":"true"})",
       "1_Pooling/config.json pooling_mode_mean_tokens is not a boolean"},
      {R"({"pooling_mode_cls_token":false,"pooling_mode_mean_tokens":[true]})",
       "1_Pooling/config.json pooling_mode_mean_tokens is not a boolean"},
      {R"({"pooling_mode_max_tokens":true})", "asks for a pooling other than mean or CLS"},
      {R"([true])", "1_Pooling/config.json is not a JSON object"},
  };
  testing::TemporaryFolder folder;
  testing::writeTinyBertModel(folder.path(), {});
  std::filesystem::create_directories(folder / "1_Pooling");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pooling);
    std::ofstream(folder / "1_Pooling" / "config.json", std::ios::trunc) << c.pooling;
    if (std::string_view(c.reason).empty()) {
      EXPECT_NE(BertModel::load(folder.path(), 1), nullptr);
    } else {
      EXPECT_THAT([&] { BertModel::load(folder.path(), 1); },
                  ThrowsMessage<InferenceError>(HasSubstr(c.reason)));
    }
  }
}

}  // namespace
}  // namespace mindloom::platform::inference
