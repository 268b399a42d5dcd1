/*
 * Runs a reference forward pass over a TinyModel and returns the next-token logits.
 * nextTokenLogits embeds every token and runs each layer in turn: RMS norm, q/k/v projections, a
 * per-head norm and RoPE, keys and values rounded through float16, then causal attention with
 * grouped key-value heads and an optional window. The output projection and a SiLU-gated MLP are
 * each added back to the residual. A final norm and projection are applied to the last position
 * only. The decoder keeps the model and its shape by reference, so the TinyModel must outlive it.
 */
#pragma once

// A plain forward pass of a tiny decoder in double precision, written from the architecture's
// description and nothing else: every call recomputes every position from the embeddings,
// with no cache, no chunks and no kernels. Tests compare the model under test with it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "platform/inference/SafetensorsFormat.h"
#include "tests/fixtures/TinyModelFixture.h"

namespace mindloom::platform::inference {

class NaiveDecoder {
 public:
  // m_shape refers to model.options, not to a copy, so later changes to the options are seen by
  // the decoder.
  explicit NaiveDecoder(const testing::TinyModel& model) : m_model(model), m_shape(model.options) {}

  // The logits of the token after `tokens`.
  std::vector<double> nextTokenLogits(std::span<const std::int32_t> tokens) const {
    // `tokens` must be non-empty because x.back() is read at the end, and each id must select a
    // whole row of the embedding.
    const int hidden = m_shape.hiddenSize;
    const int headDim = m_shape.headDim;
    const std::size_t count = tokens.size();
    std::vector<std::vector<double>> x(count);
    // The embedding is row-major: token 3 with hidden 64 copies elements 192 to 255.
    const std::vector<float>& embedding = m_model.tensor("model.embed_tokens.weight");
    for (std::size_t t = 0; t < count; ++t)
      x[t].assign(embedding.begin() + tokens[t] * hidden, embedding.begin() + (tokens[t] + 1) * hidden);

    for (int layer = 0; layer < m_shape.layerCount; ++layer) {
      const std::string prefix = "model.layers." + std::to_string(layer) + ".";
      // q, k and v are filled for every position before any attention runs, because query t reads
      // the keys and values of every earlier s.
      std::vector<std::vector<double>> q(count), k(count), v(count);
      for (std::size_t t = 0; t < count; ++t) {
        const std::vector<double> normed = rmsNorm(x[t], m_model.tensor(prefix + "input_layernorm.weight"));
        q[t] = linear(prefix + "self_attn.q_proj", normed);
        k[t] = linear(prefix + "self_attn.k_proj", normed);
        v[t] = linear(prefix + "self_attn.v_proj", normed);
        // Each head's slice is rotated in place for position t; key heads are counted by
        // kvHeadCount, not headCount.
        for (int head = 0; head < m_shape.headCount; ++head)
          headTransform(q[t], head, prefix + "self_attn.q_norm.weight", t);
        for (int head = 0; head < m_shape.kvHeadCount; ++head)
          headTransform(k[t], head, prefix + "self_attn.k_norm.weight", t);
        // A decoder keeps its keys and values in half precision.
        for (double& value : k[t]) value = float16ToFloat(floatToFloat16(static_cast<float>(value)));
        for (double& value : v[t]) value = float16ToFloat(floatToFloat16(static_cast<float>(value)));
      }
      for (std::size_t t = 0; t < count; ++t) {
        std::vector<double> attention(static_cast<std::size_t>(m_shape.headCount * headDim), 0.0);
        for (int head = 0; head < m_shape.headCount; ++head) {
          // Consecutive query heads share a key-value head: with 4 heads and 2 kv heads, heads 0
          // and 1 read kv 0 and heads 2 and 3 read kv 1.
          const int kvHead = head / (m_shape.headCount / m_shape.kvHeadCount);
          // With a sliding window the query at t sees only the last `window` positions.
          const std::size_t first =
              m_shape.slidingWindow && t + 1 > static_cast<std::size_t>(*m_shape.slidingWindow)
                  ? t + 1 - static_cast<std::size_t>(*m_shape.slidingWindow)
                  : 0;
          // Slots before `first` stay at -infinity, so exp turns them into zero weight. Example:
          // window 3 at t = 5 gives first = 3, so only positions 3, 4 and 5 count.
          std::vector<double> weights(t + 1, -std::numeric_limits<double>::infinity());
          for (std::size_t s = first; s <= t; ++s) {
            double score = 0.0;
            for (int i = 0; i < headDim; ++i) score += q[t][head * headDim + i] * k[s][kvHead * headDim + i];
            weights[s] = score / std::sqrt(static_cast<double>(headDim));
          }
          // The maximum is subtracted before exp to keep it in range. Position t is always scored,
          // so the maximum is finite.
          const double maximum = *std::max_element(weights.begin(), weights.end());
          double total = 0.0;
          // Each weight is replaced by its exp and added to the total in a single pass; the total
          // normalises them below.
          for (double& w : weights) total += (w = std::exp(w - maximum));
          for (std::size_t s = first; s <= t; ++s)
            for (int i = 0; i < headDim; ++i)
              attention[head * headDim + i] += weights[s] / total * v[s][kvHead * headDim + i];
        }
        const std::vector<double> output = linear(prefix + "self_attn.o_proj", attention);
        for (int i = 0; i < hidden; ++i) x[t][i] += output[i];
        const std::vector<double> normed =
            rmsNorm(x[t], m_model.tensor(prefix + "post_attention_layernorm.weight"));
        const std::vector<double> gate = linear(prefix + "mlp.gate_proj", normed);
        std::vector<double> up = linear(prefix + "mlp.up_proj", normed);
        // SiLU of the gate, g / (1 + e^-g), scales the up projection elementwise.
        for (std::size_t i = 0; i < up.size(); ++i) up[i] *= gate[i] / (1.0 + std::exp(-gate[i]));
        const std::vector<double> down = linear(prefix + "mlp.down_proj", up);
        for (int i = 0; i < hidden; ++i) x[t][i] += down[i];
      }
    }
    // Only the last position's state becomes logits; the earlier positions exist only to feed
    // attention.
    const std::vector<double> normed = rmsNorm(x.back(), m_model.tensor("model.norm.weight"));
    // With tied embeddings the embedding matrix serves as the output matrix. withBias is false, so
    // no bias tensor is added here.
    return linear(m_shape.tieWordEmbeddings ? "model.embed_tokens" : "lm_head", normed, /*withBias=*/false);
  }

 private:
  // Divides by the root of the mean square plus epsilon, then scales by the weight: x = (3, 4)
  // gives a mean square of 12.5, so each value is divided by about 3.54.
  std::vector<double> rmsNorm(const std::vector<double>& x, const std::vector<float>& weight) const {
    double squares = 0.0;
    for (const double value : x) squares += value * value;
    const double scale = 1.0 / std::sqrt(squares / static_cast<double>(x.size()) + m_shape.rmsNormEps);
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] * scale * weight[i];
    return out;
  }

  std::vector<double> linear(const std::string& module, const std::vector<double>& x,
                             bool withBias = true) const {
    const std::vector<float>& w = m_model.tensor(module + ".weight");
    // The row count comes from the sizes, so the weight must hold rows × x.size() values in
    // row-major order.
    const std::size_t rows = w.size() / x.size();
    std::vector<double> y(rows, 0.0);
    for (std::size_t row = 0; row < rows; ++row)
      for (std::size_t col = 0; col < x.size(); ++col)
        y[row] += static_cast<double>(w[row * x.size() + col]) * x[col];
    if (withBias && m_model.has(module + ".bias"))
      for (std::size_t row = 0; row < rows; ++row) y[row] += m_model.tensor(module + ".bias")[row];
    return y;
  }

  // Qwen3's per-head norm (when the model has one), then RoPE in the "rotate half" pairing.
  void headTransform(std::vector<double>& vectors, int head, const std::string& normName,
                     std::size_t position) const {
    const int headDim = m_shape.headDim;
    // Copies the head first because the rotation writes element i while it still needs the old i
    // and i + half.
    std::vector<double> v(vectors.begin() + head * headDim, vectors.begin() + (head + 1) * headDim);
    if (m_model.has(normName)) v = rmsNorm(v, m_model.tensor(normName));
    // Rotate-half pairs element i with i + half, and each pair turns by position × frequency(i).
    const int half = headDim / 2;
    for (int i = 0; i < half; ++i) {
      const double angle = static_cast<double>(position) * frequency(i);
      vectors[head * headDim + i] = v[i] * std::cos(angle) - v[i + half] * std::sin(angle);
      vectors[head * headDim + i + half] = v[i + half] * std::cos(angle) + v[i] * std::sin(angle);
    }
  }

  // Llama 3.1 keeps wavelengths shorter than original/high_freq_factor, divides those longer
  // than original/low_freq_factor by the factor, and interpolates between.
  double frequency(int i) const {
    // The base frequency is theta^(-2i / headDim).
    const double base = 1.0 / std::pow(m_shape.ropeTheta, 2.0 * i / m_shape.headDim);
    if (!m_shape.llama3RopeScaling) return base;
    // These scaling constants are fixed here and not read from the shape. Wavelengths under 64 / 4
    // = 16 keep the base frequency, and those over 64 are divided by 8. A wavelength of 32 gives
    // smooth = (2 − 1) / 3, so the result is two thirds of base/8 plus one third of base.
    const double factor = 8.0, low = 1.0, high = 4.0, original = 64.0;
    const double wavelength = 2.0 * std::numbers::pi / base;
    if (wavelength < original / high) return base;
    if (wavelength > original / low) return base / factor;
    const double smooth = (original / wavelength - low) / (high - low);
    return (1.0 - smooth) * base / factor + smooth * base;
  }

  const testing::TinyModel& m_model;
  const testing::TinyModelShape& m_shape;
};

}  // namespace mindloom::platform::inference
