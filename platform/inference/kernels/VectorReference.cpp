/*
 * Plain loop versions of the vector kernels: dot product, axpy, scaled elementwise multiply, SiLU
 * gating, attention scores and weighted value sums over half-precision keys and values, and
 * float/half conversion. Each works one element at a time, in the order written.
 */
#include <cmath>

#include "platform/inference/SafetensorsFormat.h"
#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference::kernels {

float dotReference(const float* a, const float* b, std::int64_t n) {
  float sum = 0.0f;
  for (std::int64_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

void axpyReference(float a, const float* x, float* y, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

void scaleMultiplyReference(const float* x, float scale, const float* weight, float* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = x[i] * scale * weight[i];
}

// SiLU of the gate times up: gate * sigmoid(gate) * up, e.g. gate 0 and up 5 give 0.
void siluMulReference(const float* gate, const float* up, float* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

// q holds rows of headDim floats, keys holds positions of headDim halves, and scores is rows by
// positions, row-major.
void attentionScoresReference(const float* q, std::int64_t rows, const std::uint16_t* keys,
                              std::int64_t positions, std::int64_t headDim, float* scores) {
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t j = 0; j < positions; ++j) {
      float sum = 0.0f;
      for (std::int64_t i = 0; i < headDim; ++i)
        sum += q[r * headDim + i] * float16ToFloat(keys[j * headDim + i]);
      scores[r * positions + j] = sum;
    }
}

// Adds into out rather than writing it, so out must already hold zeros or a running sum; weights
// is rows by positions.
void attentionValuesReference(const float* weights, std::int64_t rows, const std::uint16_t* values,
                              std::int64_t positions, std::int64_t headDim, float* out) {
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t j = 0; j < positions; ++j)
      for (std::int64_t i = 0; i < headDim; ++i)
        out[r * headDim + i] += weights[r * positions + j] * float16ToFloat(values[j * headDim + i]);
}

void floatsToHalvesReference(const float* in, std::uint16_t* out, std::int64_t n) {
  // 65504 is the largest finite half, so larger magnitudes saturate rather than become infinity.
  constexpr float kLargest = 65504.0f;
  // std::clamp would turn NaN into a bound; NaN stays NaN.
  for (std::int64_t i = 0; i < n; ++i)
    out[i] = floatToFloat16(in[i] > kLargest ? kLargest : in[i] < -kLargest ? -kLargest : in[i]);
}

void halvesToFloatsReference(const std::uint16_t* in, float* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = float16ToFloat(in[i]);
}

}  // namespace mindloom::platform::inference::kernels
