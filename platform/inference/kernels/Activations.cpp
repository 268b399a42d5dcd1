/*
 * Prepares x for the kernels and sizes their scratch. For affine weights, prepareActivations turns
 * each group of x into int8 values plus the group's sum and scale, in the column order the packed
 * weight panels use, and activationsRow picks one row's slices out of those arrays. The panel-size
 * functions size the unpacked weight panels, and matmulRowsByMatvec runs a product as blocked
 * matrix-vector calls.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference::kernels {

// Returns the multiplier that maps the group's largest magnitude onto largestInteger; a zero
// largest gives an infinite quotient, turned into 0 so that every value of that group rounds to 0.
float quantizationStep(float largest, float largestInteger) {
  const float step = largestInteger / largest;
  return step <= std::numeric_limits<float>::max() ? step : 0.0f;
}

void prepareActivations(const WeightMatrix& w, const float* x, float* groupSums, float* groupScales,
                        std::int8_t* quantized) {
  const std::int64_t groups = w.cols / w.groupSize;
  for (std::int64_t group = 0; group < groups; ++group) {
    const float* values = x + group * w.groupSize;
    float sum = 0.0f, largest = 0.0f;
    for (int col = 0; col < w.groupSize; ++col) {
      sum += values[col];
      largest = std::fmax(largest, std::fabs(values[col]));
    }
    // Since each weight is s * q + b, a kernel can add a group's bias once, as b times this sum of
    // x.
    groupSums[group] = sum;
    groupScales[group] = largest / kInt8Largest;
    const float inverse = quantizationStep(largest, kInt8Largest);
    const std::int64_t first = group * w.groupSize;
    for (int col = 0; col < w.groupSize; ++col) {
      const auto rounded = static_cast<std::int8_t>(std::lrint(values[col] * inverse));
      if (w.bits == 8) {
        quantized[first + col] = rounded;
      } else {
        // Within each block of 32, column 2k goes to k and column 2k + 1 to 16 + k.
        const int block = col & ~31, inBlock = col & 31;
        // For example, column 5 of a block goes to 2 + 16 = 18, the same order in which the 4-bit
        // panels hold even columns in low nibbles and odd columns in high ones.
        quantized[first + block + (inBlock >> 1) + (inBlock & 1) * 16] = rounded;
      }
    }
  }
}

Activations activationsRow(const WeightMatrix& w, const Activations& rows, std::int64_t i) {
  // Float rows only: the BF16 copy of x, when present, has rows padded to bfloatRowLength.
  if (!rows.groupSums)
    return {rows.x + i * w.cols, nullptr, nullptr, nullptr,
            rows.bfloats ? rows.bfloats + i * bfloatRowLength(w) : nullptr};
  const std::int64_t groups = w.cols / w.groupSize;
  return {rows.x + i * w.cols, rows.groupSums + i * groups, rows.groupScales + i * groups,
          rows.quantized + i * w.cols};
}

// Rounds cols up to even, for example 4095 to 4096, as BF16 values go in pairs.
std::int64_t bfloatRowLength(const WeightMatrix& w) { return (w.cols + 1) / 2 * 2; }

std::int64_t matmulPanelBytes(const WeightMatrix& w) {
  // BF16: pairs of values, the last one completed with zero.
  if (w.format == WeightFormat::BF16) return kMatmulPanelRows * (w.cols + 1) / 2 * 4;
  if (w.format != WeightFormat::Affine) return 0;
  // A byte per unpacked value, then floats of the scales and the biases.
  return kMatmulPanelRows * w.cols +
         2 * kMatmulPanelRows * (w.cols / w.groupSize) * std::int64_t{sizeof(float)};
}

std::int64_t matmulBlockPanels(const WeightMatrix& w) {
  const std::int64_t panelBytes = matmulPanelBytes(w);
  // F32 and F16 need no panel, which gives one block and no scratch.
  if (panelBytes == 0) return 1;
  return std::clamp<std::int64_t>(kMatmulBlockBytes / panelBytes, 1, kMatmulMaxBlockPanels);
}

std::int64_t matmulScratchBytes(const WeightMatrix& w) { return matmulBlockPanels(w) * matmulPanelBytes(w); }

void matmulRowsByMatvec(MatvecRows matvecRows, const WeightMatrix& w, const Activations& x, std::int64_t n,
                        float* y, std::int64_t begin, std::int64_t end) {
  // Sixteen rows of W are read from memory once and from cache for the other rows of X.
  constexpr std::int64_t kRowBlock = 16;
  for (std::int64_t block = begin; block < end; block += kRowBlock) {
    const std::int64_t blockEnd = block + kRowBlock < end ? block + kRowBlock : end;
    for (std::int64_t i = 0; i < n; ++i)
      matvecRows(w, activationsRow(w, x, i), y + i * w.rows, block, blockEnd);
  }
}

}  // namespace mindloom::platform::inference::kernels
