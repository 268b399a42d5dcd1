#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/inference/SafetensorsFormat.h"

namespace mindloom::platform::inference {

struct SafetensorsTensor;

enum class WeightFormat { F32, F16, BF16, Affine };  // Affine: MLX affine-quantized

// A 2-D weight matrix as stored in the (mapped) file, used in place: rows are output features,
// cols are input features. It points into the file's bytes and owns nothing, so it stays valid
// while the SafetensorsReader it came from exists. Any number of threads may read it at once.
//
// Affine quantization (MLX): each row is cut into groups of groupSize consecutive columns; each
// group has one scale s and one bias b, and an unsigned `bits`-wide value q means s * q + b.
// The values are packed into little-endian uint32 words, lowest bits first: for 4 bits value j
// of a word sits in bits [4j, 4j + 4), for 8 bits in bits [8j, 8j + 8).
struct WeightMatrix {
  WeightFormat format = WeightFormat::F32;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  const std::byte* data =
      nullptr;  // F32/F16/BF16: (rows, cols) row-major; Affine: uint32 words (rows, cols * bits / 32)
  // Affine only:
  int bits = 0;                       // 4 or 8
  int groupSize = 0;                  // 32, 64 or 128
  Dtype scaleDtype = Dtype::F16;      // of scales and biases: F16, BF16 or F32
  const std::byte* scales = nullptr;  // (rows, cols / groupSize)
  const std::byte* biases = nullptr;  // (rows, cols / groupSize)

  // Bytes a full pass over the matrix reads (weights plus, when quantized, scales and biases).
  std::int64_t byteCount() const;
};

// The matrix stored in `weight`, used as it is in the file. Without `scales` the weight must be
// a 2-D F32, F16 or BF16 tensor. With `scales` (the module is quantized) the weight is U32 of
// shape (rows, cols * bits / 32) and scales and biases are both (rows, cols / groupSize) in
// one of F16, BF16 or F32; bits must be 4 or 8 and groupSize 32, 64 or 128.
// Throws InferenceError naming the tensor whose dtype, shape or size disagrees.
WeightMatrix makeWeightMatrix(const SafetensorsTensor& weight, const SafetensorsTensor* scales,
                              const SafetensorsTensor* biases, int bits, int groupSize);

}  // namespace mindloom::platform::inference
