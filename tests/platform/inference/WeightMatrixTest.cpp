/*
 * Tests that makeWeightMatrix turns safetensors tensors into a WeightMatrix and that the kernels
 * read it back correctly. Quantized weights are U32 words with one scale and one bias per group,
 * and unquantized F16 weights are used in place. Hand-packed words are dequantized by every kernel
 * table this CPU can run and by dequantizeRow, and each table's matvec is compared with a
 * double-precision product. Tensors whose shapes, dtypes, bit widths or sizes disagree must throw
 * InferenceError with a telling message. The helpers build little-endian byte vectors and wrap
 * them as tensors that view those bytes.
 */
#include "platform/inference/WeightMatrix.h"

#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "platform/inference/InferenceError.h"
#include "platform/inference/Kernels.h"
#include "platform/inference/SafetensorsReader.h"
#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Little-endian bytes of 32-bit words or 16-bit values, written out by hand below.
std::vector<std::byte> wordBytes(std::initializer_list<std::uint32_t> words) {
  // Each word is written low byte first, so 0x76543210 becomes the bytes 0x10, 0x32, 0x54, 0x76.
  std::vector<std::byte> bytes;
  for (std::uint32_t word : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::byte>((word >> (8 * i)) & 0xFF));
  return bytes;
}

// Each value is also written low byte first, so 0x3800 becomes 0x00 then 0x38.
std::vector<std::byte> halfBytes(std::initializer_list<std::uint16_t> values) {
  std::vector<std::byte> bytes;
  for (std::uint16_t value : values) {
    bytes.push_back(static_cast<std::byte>(value & 0xFF));
    bytes.push_back(static_cast<std::byte>(value >> 8));
  }
  return bytes;
}

SafetensorsTensor tensor(std::string name, Dtype dtype, std::vector<std::int64_t> shape,
                         const std::vector<std::byte>& bytes) {
  // The span only views `bytes`, so that vector must outlive the returned tensor; callers keep it
  // in a named variable for the whole test.
  return SafetensorsTensor{std::move(name), dtype, std::move(shape), std::span<const std::byte>(bytes)};
}

std::vector<kernels::KernelTable> variantsOfThisCpu() {
  // The reference table is always included, and each SIMD table only when the CPU reports the
  // instructions, so every listed variant can actually run here.
  std::vector<kernels::KernelTable> tables{kernels::referenceKernels()};
  if (kernels::cpuHasAvx2Fma()) tables.push_back(kernels::avx2Kernels());
  if (kernels::cpuHasAvxVnni()) tables.push_back(kernels::avxVnniKernels());
  if (kernels::cpuHasAvx512()) tables.push_back(kernels::avx512Kernels());
  return tables;
}

// One hand-packed matrix of 32 columns, with one F16 or BF16 scale and bias per row, since all 32
// columns form a single group.
struct PinnedMatrix {
  const char* name;
  std::vector<std::byte> weight, scales, biases;
  Dtype scaleDtype;
  int bits;
  std::int64_t rows;
  std::vector<float> expected;  // (rows, 32): s * q + b worked out by hand from the words
};

// Values q of each row as read off the words by hand, lowest bits first.
std::vector<float> affine(float scale, float bias, std::initializer_list<int> values) {
  // Builds s * q + b for each value; for example, q = 15 with scale 0.5 and bias -1.0 gives 6.5.
  std::vector<float> out;
  for (int q : values) out.push_back(scale * static_cast<float>(q) + bias);
  return out;
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  // `a` is taken by value, so appending to it and returning it leaves the caller's vector
  // untouched.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<PinnedMatrix> pinnedMatrices() {
  // At 4 bits, row 0's word 0x76543210 reads 0..7 and 0xFEDCBA98 reads 8..15. At 8 bits,
  // 0xFF80407F reads 127, 64, 128, 255, and the last word sets only the final column to 1.
  return {
      {"4 bits, F16 scales, one negative",
       wordBytes({0x76543210, 0xFEDCBA98, 0x00000000, 0xFFFFFFFF,    // row 0
                  0x0000000F, 0x80000001, 0x12345678, 0x9ABCDEF0}),  // row 1
       halfBytes({0x3800, 0xB400}),                                  // 0.5, -0.25
       halfBytes({0xBC00, 0x4200}),                                  // -1.0, 3.0
       Dtype::F16, 4, 2,
       concat(affine(0.5f, -1.0f, {0, 1, 2, 3, 4, 5, 6, 7, 8,  9,  10, 11, 12, 13, 14, 15,
                                   0, 0, 0, 0, 0, 0, 0, 0, 15, 15, 15, 15, 15, 15, 15, 15}),
              affine(-0.25f, 3.0f, {15, 0, 0, 0, 0, 0, 0, 0, 1, 0,  0,  0,  0,  0,  0,  8,
                                    8,  7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9}))},
      {"8 bits, BF16 scales, one negative", wordBytes({0x03020100, 0xFF80407F, 0, 0, 0, 0, 0, 0x01000000}),
       halfBytes({0xC000}),  // -2.0
       halfBytes({0x3F00}),  // 0.5
       Dtype::BF16, 8, 1, affine(-2.0f, 0.5f, {0, 1, 2, 3, 127, 64, 128, 255, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0,   0,  0,   0,   0, 0, 0, 0, 0, 0, 0, 1})},
  };
}

TEST(WeightMatrixTest, DequantizesHandPinnedAffineWords) {
  for (const PinnedMatrix& pinned : pinnedMatrices()) {
    SCOPED_TRACE(pinned.name);
    // 32 columns times `bits` bits, over 32 bits per word, gives `bits` words per row: 4 at 4 bits
    // and 8 at 8 bits.
    const std::int64_t words = 32 * pinned.bits / 32;
    const SafetensorsTensor weight = tensor("w.weight", Dtype::U32, {pinned.rows, words}, pinned.weight);
    const SafetensorsTensor scales = tensor("w.scales", pinned.scaleDtype, {pinned.rows, 1}, pinned.scales);
    const SafetensorsTensor biases = tensor("w.biases", pinned.scaleDtype, {pinned.rows, 1}, pinned.biases);
    const WeightMatrix w = makeWeightMatrix(weight, &scales, &biases, pinned.bits, 32);
    ASSERT_EQ(w.format, WeightFormat::Affine);
    ASSERT_EQ(w.cols, 32);

    // Values the SIMD kernels' integer copy of x holds exactly (max |x| maps to the largest integer).
    std::vector<float> x(32);
    for (int col = 0; col < 32; ++col) x[col] = 0.25f * static_cast<float>(col % 3 - 1);
    // The reference product uses the hand values in double, so each kernel's float and integer
    // rounding is judged against a more precise sum within 1e-4.
    std::vector<double> expectedProduct(static_cast<std::size_t>(pinned.rows));
    for (std::int64_t row = 0; row < pinned.rows; ++row)
      for (int col = 0; col < 32; ++col)
        expectedProduct[row] += double{pinned.expected[row * 32 + col]} * x[col];
    float groupSum = 0.0f, groupScale = 0.0f;  // one group of 32 columns
    std::vector<std::int8_t> quantized(32);
    // This fills the group sum, group scale and int8 copy that `activations` points to, so it must
    // run before matvecRows reads them.
    kernels::prepareActivations(w, x.data(), &groupSum, &groupScale, quantized.data());
    const kernels::Activations activations{x.data(), &groupSum, &groupScale, quantized.data()};

    for (const kernels::KernelTable& table : variantsOfThisCpu()) {
      SCOPED_TRACE(table.name);
      std::vector<float> values(pinned.expected.size());
      // Each table must reproduce the hand values exactly, not just approximately.
      table.dequantizeRows(w, 0, pinned.rows, values.data());
      EXPECT_EQ(values, pinned.expected);
      std::vector<float> y(static_cast<std::size_t>(pinned.rows));
      table.matvecRows(w, activations, y.data(), 0, pinned.rows);
      for (std::int64_t row = 0; row < pinned.rows; ++row) EXPECT_NEAR(y[row], expectedProduct[row], 1e-4);
    }
    std::vector<float> lastRow(32);
    // The single-row path is checked on the last row, against the final 32 expected values.
    dequantizeRow(w, pinned.rows - 1, lastRow);
    EXPECT_TRUE(std::equal(lastRow.begin(), lastRow.end(), pinned.expected.end() - 32));
  }
}

TEST(WeightMatrixTest, UsesUnquantizedTensorsAsStored) {
  // Row 1 holds the largest finite half, the smallest subnormal half and negative zero, which must
  // all come back exactly.
  const std::vector<std::byte> halves = halfBytes({0x3C00, 0xC000, 0x3555, 0x7BFF, 0x0001, 0x8000});  // F16
  const WeightMatrix w = makeWeightMatrix(tensor("w", Dtype::F16, {2, 3}, halves), nullptr, nullptr, 0, 0);
  EXPECT_EQ(w.format, WeightFormat::F16);
  EXPECT_EQ(w.rows, 2);
  EXPECT_EQ(w.cols, 3);
  EXPECT_EQ(w.data, halves.data()) << "the weight is used in place, not copied";
  std::vector<float> row(3);
  dequantizeRow(w, 1, row);
  EXPECT_THAT(row, ::testing::ElementsAre(65504.0f, 0x1p-24f, -0.0f));
  // 2 rows times 3 columns times 2 bytes per F16 value gives 12.
  EXPECT_EQ(w.byteCount(), 12);
}

// One case that makeWeightMatrix must refuse. The tensors are filled with zero bytes, and the
// thrown message must contain `reason`.
struct Rejection {
  const char* name;
  std::vector<std::int64_t> weightShape;
  Dtype weightDtype;
  std::vector<std::int64_t> scaleShape;  // empty: not quantized
  Dtype scaleDtype;
  Dtype biasDtype;
  int bits;
  int groupSize;
  bool withBiases;
  std::size_t weightBytes;  // 0: as the shape says
  const char* reason;
};

TEST(WeightMatrixTest, RejectsTensorsThatDisagree) {
  const Rejection cases[] = {
      {"one-dimensional weight",
       {8},
       Dtype::F32,
       {},
       Dtype::F16,
       Dtype::F16,
       0,
       0,
       false,
       0,
       "needs 2 dimensions"},
      {"integer weight without scales",
       {2, 4},
       Dtype::I32,
       {},
       Dtype::F16,
       Dtype::F16,
       0,
       0,
       false,
       0,
       "must be F32, F16 or BF16"},
      {"bytes shorter than the shape",
       {2, 4},
       Dtype::F32,
       {},
       Dtype::F16,
       Dtype::F16,
       0,
       0,
       false,
       16,
       "has 16 bytes, expected 32"},
      {"3 bits", {2, 4}, Dtype::U32, {2, 1}, Dtype::F16, Dtype::F16, 3, 32, true, 0, "3 bits"},
      {"group size 48", {2, 6}, Dtype::U32, {2, 1}, Dtype::F16, Dtype::F16, 4, 48, true, 0, "group size 48"},
      {"scales without biases",
       {2, 4},
       Dtype::U32,
       {2, 1},
       Dtype::F16,
       Dtype::F16,
       4,
       32,
       false,
       0,
       "no biases"},
      {"quantized weight not U32",
       {2, 4},
       Dtype::F32,
       {2, 1},
       Dtype::F16,
       Dtype::F16,
       4,
       32,
       true,
       0,
       "expected U32"},
      {"integer scales",
       {2, 4},
       Dtype::U32,
       {2, 1},
       Dtype::U8,
       Dtype::U8,
       4,
       32,
       true,
       0,
       "must be F16, BF16 or F32"},
      {"biases of another dtype",
       {2, 4},
       Dtype::U32,
       {2, 1},
       Dtype::F16,
       Dtype::BF16,
       4,
       32,
       true,
       0,
       "its scales 'w.scales' have F16"},
      {"columns not a multiple of the group",
       {2, 3},
       Dtype::U32,
       {2, 1},
       Dtype::F16,
       Dtype::F16,
       4,
       32,
       true,
       0,
       "not a multiple of the group size 32"},
      {"scales for fewer groups",
       {2, 16},
       Dtype::U32,
       {2, 2},
       Dtype::F16,
       Dtype::F16,
       4,
       32,
       true,
       0,
       "needs [2, 4]"},
      {"scales for other rows",
       {2, 4},
       Dtype::U32,
       {3, 1},
       Dtype::F16,
       Dtype::F16,
       4,
       32,
       true,
       0,
       "needs [2, 1]"},
      {"packed columns overflow",
       {2, std::int64_t{1} << 60},
       Dtype::U32,
       {2, 1},
       Dtype::F16,
       Dtype::F16,
       4,
       32,
       true,
       8,
       "too large"},
      {"float columns overflow",
       {std::int64_t{1} << 40, std::int64_t{1} << 40},
       Dtype::F32,
       {},
       Dtype::F16,
       Dtype::F16,
       0,
       0,
       false,
       8,
       "too large"},
  };
  for (const Rejection& c : cases) {
    SCOPED_TRACE(c.name);
    // With weightBytes 0, the size is the dtype size times each dimension: {2, 4} F32 gives 32
    // bytes, which the short case cuts to 16. The overflow cases give 8 bytes outright, so their
    // huge shapes are never multiplied out.
    std::size_t weightSize = c.weightBytes;
    if (weightSize == 0) {
      weightSize = dtypeInfo(c.weightDtype).size;
      for (std::int64_t size : c.weightShape) weightSize *= static_cast<std::size_t>(size);
    }
    const std::vector<std::byte> weightBytes(weightSize);
    const SafetensorsTensor weight = tensor("w.weight", c.weightDtype, c.weightShape, weightBytes);
    std::int64_t groups = 1;
    // An empty scale shape leaves groups at 1. That one-element buffer is never used, because null
    // is passed for the scales in that case.
    for (std::int64_t size : c.scaleShape) groups *= size;
    const std::vector<std::byte> scaleBytes(static_cast<std::size_t>(groups) * dtypeInfo(c.scaleDtype).size);
    const std::vector<std::byte> biasBytes(static_cast<std::size_t>(groups) * dtypeInfo(c.biasDtype).size);
    const SafetensorsTensor scales = tensor("w.scales", c.scaleDtype, c.scaleShape, scaleBytes);
    const SafetensorsTensor biases = tensor("w.biases", c.biasDtype, c.scaleShape, biasBytes);
    EXPECT_THAT(
        [&] {
          // Scales are passed only for quantized cases, and biases only when the case asks for
          // them, so the "no biases" case sees scales without biases.
          makeWeightMatrix(weight, c.scaleShape.empty() ? nullptr : &scales, c.withBiases ? &biases : nullptr,
                           c.bits, c.groupSize);
        },
        ThrowsMessage<InferenceError>(HasSubstr(c.reason)));
  }
}

}  // namespace
}  // namespace mindloom::platform::inference
