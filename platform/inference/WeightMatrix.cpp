/*
 * Builds a WeightMatrix that points into the bytes of safetensors tensors, after checking them. A
 * weight without scales is a plain float matrix (F32, F16 or BF16). A weight with scales is
 * affine-quantized: packed U32 words, plus scales and biases with one value per group of columns.
 * Shape, dtype, size overflow and byte counts are all checked before any pointer is handed on, and
 * every failure throws InferenceError naming the tensor. byteCount reports how many bytes the
 * resulting matrix spans.
 */
#include "platform/inference/WeightMatrix.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/inference/InferenceError.h"
#include "platform/inference/SafetensorsReader.h"

namespace mindloom::platform::inference {
namespace {

// Renders the shape for error messages, e.g. a 2×3 tensor gives "[2, 3]".
std::string shapeText(const SafetensorsTensor& tensor) {
  return fmt::format("[{}]", fmt::join(tensor.shape, ", "));
}

void requireMatrix(const SafetensorsTensor& tensor) {
  if (tensor.shape.size() != 2)
    throw InferenceError(fmt::format("tensor '{}' has shape {} but a weight matrix needs 2 dimensions",
                                     tensor.name, shapeText(tensor)));
}

// The reader checks that a tensor's bytes match its dtype and shape; a tensor made by hand
// (or by a reader with a bug) must not make the kernels read past its bytes.
void requireBytes(const SafetensorsTensor& tensor, std::int64_t elements) {
  if (tensor.bytes.size() != static_cast<std::size_t>(elements) * dtypeInfo(tensor.dtype).size)
    throw InferenceError(fmt::format("tensor '{}' of shape {} has {} bytes, expected {}", tensor.name,
                                     shapeText(tensor), tensor.bytes.size(),
                                     static_cast<std::size_t>(elements) * dtypeInfo(tensor.dtype).size));
}

// Only these three dtypes map to an unquantized format; any other dtype throws.
WeightFormat floatFormat(const SafetensorsTensor& weight) {
  switch (weight.dtype) {
    case Dtype::F32:
      return WeightFormat::F32;
    case Dtype::F16:
      return WeightFormat::F16;
    case Dtype::BF16:
      return WeightFormat::BF16;
    default:
      throw InferenceError(
          fmt::format("tensor '{}' has dtype {} but an unquantized weight must be F32, F16 or BF16",
                      weight.name, dtypeInfo(weight.dtype).name));
  }
}

}  // namespace

// For Affine, the leading factor 2 counts scales and biases together. Example: 2 rows, 64 cols, 4
// bits, group size 32, F16 scales give 2*64*4/8 = 64 packed bytes plus 2*2*2*2 = 16, 80 in all.
std::int64_t WeightMatrix::byteCount() const {
  switch (format) {
    case WeightFormat::F32:
      return rows * cols * 4;
    case WeightFormat::F16:
    case WeightFormat::BF16:
      return rows * cols * 2;
    case WeightFormat::Affine:
      return rows * cols * bits / 8 +
             2 * rows * (cols / groupSize) * static_cast<std::int64_t>(dtypeInfo(scaleDtype).size);
  }
  // Reached only when format holds a value outside the enum's cases.
  return 0;
}

WeightMatrix makeWeightMatrix(const SafetensorsTensor& weight, const SafetensorsTensor* scales,
                              const SafetensorsTensor* biases, int bits, int groupSize) {
  requireMatrix(weight);
  // Shapes fit in 2^62 elements here: the reader caps a tensor's bytes at the file size.
  const std::int64_t rows = weight.shape[0];
  WeightMatrix matrix;
  matrix.rows = rows;
  matrix.data = weight.bytes.data();
  // Without scales the weight is taken as unquantized, and bits, groupSize and biases are not
  // looked at.
  if (!scales) {
    matrix.format = floatFormat(weight);
    matrix.cols = weight.shape[1];
    // Keeps rows * cols within int64 before requireBytes multiplies them; the rows > 0 test avoids
    // dividing by zero for an empty matrix.
    if (rows > 0 && matrix.cols > INT64_MAX / rows)
      throw InferenceError(
          fmt::format("tensor '{}' has shape {} too large to address", weight.name, shapeText(weight)));
    requireBytes(weight, rows * matrix.cols);
    return matrix;
  }

  if (bits != 4 && bits != 8)
    throw InferenceError(
        fmt::format("tensor '{}' is quantized with {} bits; only 4 and 8 are supported", weight.name, bits));
  if (groupSize != 32 && groupSize != 64 && groupSize != 128)
    throw InferenceError(
        fmt::format("tensor '{}' is quantized with group size {}; only 32, 64 and 128 are supported",
                    weight.name, groupSize));
  if (!biases) throw InferenceError(fmt::format("tensor '{}' has scales but no biases", weight.name));
  if (weight.dtype != Dtype::U32)
    throw InferenceError(fmt::format("tensor '{}' is quantized but has dtype {}, expected U32", weight.name,
                                     dtypeInfo(weight.dtype).name));
  for (const SafetensorsTensor* tensor : {scales, biases}) {
    if (tensor->dtype != Dtype::F16 && tensor->dtype != Dtype::BF16 && tensor->dtype != Dtype::F32)
      throw InferenceError(
          fmt::format("tensor '{}' has dtype {} but scales and biases must be F16, BF16 or F32", tensor->name,
                      dtypeInfo(tensor->dtype).name));
    requireMatrix(*tensor);
  }
  if (biases->dtype != scales->dtype)
    throw InferenceError(fmt::format("tensor '{}' has dtype {} but its scales '{}' have {}", biases->name,
                                     dtypeInfo(biases->dtype).name, scales->name,
                                     dtypeInfo(scales->dtype).name));

  const std::int64_t words = weight.shape[1];
  // Bounds words * 32 and rows * words * 32. Since cols is at most words * 8, cols and rows * cols
  // below cannot overflow either.
  if (words > INT64_MAX / 32 || (rows > 0 && words > INT64_MAX / 32 / rows))
    throw InferenceError(
        fmt::format("tensor '{}' has shape {} too large to address", weight.name, shapeText(weight)));
  // Each U32 word packs 32 / bits values: 8 at 4 bits, 4 at 8 bits. Example: 16 words at 4 bits
  // give 128 columns; with group size 64 that is 2 groups, so scales and biases must be [rows, 2].
  const std::int64_t cols = words * (32 / bits);
  if (cols % groupSize != 0)
    throw InferenceError(fmt::format("tensor '{}' has {} columns, not a multiple of the group size {}",
                                     weight.name, cols, groupSize));
  const std::int64_t groups = cols / groupSize;
  for (const SafetensorsTensor* tensor : {scales, biases}) {
    // The shapes are compared first, so requireBytes then checks the byte count against the same
    // rows * groups elements.
    if (tensor->shape[0] != rows || tensor->shape[1] != groups)
      throw InferenceError(fmt::format(
          "tensor '{}' has shape {} but weight '{}' of shape {} with {} bits and group "
          "size {} needs [{}, {}]",
          tensor->name, shapeText(*tensor), weight.name, shapeText(weight), bits, groupSize, rows, groups));
    requireBytes(*tensor, rows * groups);
  }
  requireBytes(weight, rows * words);

  // The quantized fields are set only after every check has passed, so a throw never leaves a
  // half-filled matrix to the caller.
  matrix.format = WeightFormat::Affine;
  matrix.cols = cols;
  matrix.bits = bits;
  matrix.groupSize = groupSize;
  matrix.scaleDtype = scales->dtype;
  matrix.scales = scales->bytes.data();
  matrix.biases = biases->bytes.data();
  return matrix;
}

}  // namespace mindloom::platform::inference
