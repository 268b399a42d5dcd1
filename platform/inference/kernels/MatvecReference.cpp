/*
 * Scalar kernels for a weight matrix: a matrix-vector product over rows [begin, end) and the
 * expansion of those rows to floats. Both choose a path per row from the format. F32, F16 and BF16
 * read one element per column. Affine rows pack `bits`-bit unsigned integers into 32-bit words,
 * with one scale and one bias per group of groupSize columns.
 */
#include <cstring>

#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference::kernels {
namespace {

// memcpy reads the word whatever the alignment of `words`, in the machine's byte order.
std::uint32_t loadWord(const std::byte* words, std::int64_t index) {
  std::uint32_t word;
  std::memcpy(&word, words + index * 4, 4);
  return word;
}

// Quantized value `col` of a row whose packed words start at `words`.
std::uint32_t quantizedValue(const std::byte* words, std::int64_t col, int bits) {
  // Values fill each word from the low bits up: with bits 4 there are 8 per word, so col 11 is
  // bits 12..15 of word 1.
  const int perWord = 32 / bits;
  const std::uint32_t word = loadWord(words, col / perWord);
  return (word >> ((col % perWord) * bits)) & ((1u << bits) - 1);
}

// Packed words per row, e.g. 4096 columns of 4 bits give 512 words (2048 bytes).
std::int64_t wordsPerRow(const WeightMatrix& w) { return w.cols * w.bits / 32; }

float element(const WeightMatrix& w, const std::byte* row, std::int64_t col) {
  switch (w.format) {
    case WeightFormat::F32:
      return loadFloat(Dtype::F32, row, static_cast<std::size_t>(col));
    case WeightFormat::F16:
      return loadFloat(Dtype::F16, row, static_cast<std::size_t>(col));
    case WeightFormat::BF16:
      return loadFloat(Dtype::BF16, row, static_cast<std::size_t>(col));
    case WeightFormat::Affine:
      break;
  }
  // Both callers take the Affine path before calling this, so that case falls through to 0 here.
  return 0.0f;
}

std::size_t elementBytes(WeightFormat format) { return format == WeightFormat::F32 ? 4 : 2; }

}  // namespace

void matvecRowsReference(const WeightMatrix& w, const Activations& activations, float* y, std::int64_t begin,
                         std::int64_t end) {
  const float* x = activations.x;
  for (std::int64_t row = begin; row < end; ++row) {
    float sum = 0.0f;
    if (w.format == WeightFormat::Affine) {
      const std::byte* words = w.data + row * wordsPerRow(w) * 4;
      const std::int64_t groups = w.cols / w.groupSize;
      for (std::int64_t group = 0; group < groups; ++group) {
        // Scales and biases are stored row by row, `groups` entries per row: row 2 of a 64-group
        // matrix, group 5, reads entry 133.
        const std::size_t groupIndex = static_cast<std::size_t>(row * groups + group);
        const float scale = loadFloat(w.scaleDtype, w.scales, groupIndex);
        const float bias = loadFloat(w.scaleDtype, w.biases, groupIndex);
        float groupDot = 0.0f;
        for (std::int64_t col = group * w.groupSize; col < (group + 1) * w.groupSize; ++col)
          groupDot += static_cast<float>(quantizedValue(words, col, w.bits)) * x[col];
        // Each weight is scale * q + bias, so the group's share of the dot is scale * sum(q * x) +
        // bias * sum(x); groupSums[group] stands for that sum of x.
        sum += scale * groupDot + bias * activations.groupSums[group];
      }
    } else {
      const std::byte* data = w.data + static_cast<std::size_t>(row * w.cols) * elementBytes(w.format);
      for (std::int64_t col = 0; col < w.cols; ++col) sum += element(w, data, col) * x[col];
    }
    y[row] = sum;
  }
}

void dequantizeRowsReference(const WeightMatrix& w, std::int64_t begin, std::int64_t end, float* out) {
  // out moves on one row per row, so row begin lands at out[0] and out needs (end - begin) * cols
  // floats.
  for (std::int64_t row = begin; row < end; ++row, out += w.cols) {
    if (w.format == WeightFormat::Affine) {
      const std::byte* words = w.data + row * wordsPerRow(w) * 4;
      const std::int64_t groups = w.cols / w.groupSize;
      for (std::int64_t col = 0; col < w.cols; ++col) {
        const std::size_t groupIndex = static_cast<std::size_t>(row * groups + col / w.groupSize);
        const float scale = loadFloat(w.scaleDtype, w.scales, groupIndex);
        const float bias = loadFloat(w.scaleDtype, w.biases, groupIndex);
        out[col] = scale * static_cast<float>(quantizedValue(words, col, w.bits)) + bias;
      }
    } else {
      const std::byte* data = w.data + static_cast<std::size_t>(row * w.cols) * elementBytes(w.format);
      for (std::int64_t col = 0; col < w.cols; ++col) out[col] = element(w, data, col);
    }
  }
}

}  // namespace mindloom::platform::inference::kernels
