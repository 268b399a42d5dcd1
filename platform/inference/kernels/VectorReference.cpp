#include <cmath>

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

void siluMulReference(const float* gate, const float* up, float* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

void attentionScoresReference(const float* q, std::int64_t rows, const float* keys, std::int64_t positions,
                              std::int64_t headDim, float* scores) {
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t j = 0; j < positions; ++j) scores[r * positions + j] = dotReference(q + r * headDim, keys + j * headDim, headDim);
}

void attentionValuesReference(const float* weights, std::int64_t rows, const float* values, std::int64_t positions,
                              std::int64_t headDim, float* out) {
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t j = 0; j < positions; ++j)
      axpyReference(weights[r * positions + j], values + j * headDim, out + r * headDim, headDim);
}

}  // namespace mindloom::platform::inference::kernels
