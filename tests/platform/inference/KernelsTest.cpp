#include "platform/inference/Kernels.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference {
namespace {

// A random weight matrix in one storage format, with its values worked out in double
// precision from the stored bytes, independently of the kernels.
struct TestMatrix {
  std::vector<std::byte> data, scales, biases;
  WeightMatrix w;
  std::vector<double> values;          // (rows, cols)
  std::vector<double> scaledIntegers;  // (rows, cols): |s * q| of affine values
};

void appendElement(std::vector<std::byte>& bytes, Dtype dtype, float value, double& stored) {
  if (dtype == Dtype::F32) {
    const auto* p = reinterpret_cast<const std::byte*>(&value);
    bytes.insert(bytes.end(), p, p + 4);
    stored = value;
    return;
  }
  const std::uint16_t bits = dtype == Dtype::F16 ? floatToFloat16(value) : floatToBfloat16(value);
  bytes.push_back(static_cast<std::byte>(bits & 0xFF));
  bytes.push_back(static_cast<std::byte>(bits >> 8));
  stored = dtype == Dtype::F16 ? float16ToFloat(bits) : bfloat16ToFloat(bits);
}

struct Shape {
  const char* name;
  WeightFormat format;
  std::int64_t rows, cols;
  int bits = 0, groupSize = 0;
  Dtype scaleDtype = Dtype::F16;
};

TestMatrix makeTestMatrix(const Shape& shape, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  TestMatrix m;
  m.w.format = shape.format;
  m.w.rows = shape.rows;
  m.w.cols = shape.cols;
  m.values.resize(static_cast<std::size_t>(shape.rows * shape.cols));
  m.scaledIntegers.resize(m.values.size());
  if (shape.format != WeightFormat::Affine) {
    const Dtype dtype = shape.format == WeightFormat::F32   ? Dtype::F32
                        : shape.format == WeightFormat::F16 ? Dtype::F16
                                                            : Dtype::BF16;
    for (double& value : m.values) appendElement(m.data, dtype, uniform(random), value);
    m.w.data = m.data.data();
    return m;
  }
  m.w.bits = shape.bits;
  m.w.groupSize = shape.groupSize;
  m.w.scaleDtype = shape.scaleDtype;
  const std::int64_t groups = shape.rows * shape.cols / shape.groupSize;
  std::vector<double> scales(static_cast<std::size_t>(groups)), biases(static_cast<std::size_t>(groups));
  for (std::int64_t g = 0; g < groups; ++g) {
    appendElement(m.scales, shape.scaleDtype, 0.05f * uniform(random), scales[g]);  // negative ones too
    appendElement(m.biases, shape.scaleDtype, uniform(random), biases[g]);
  }
  std::uniform_int_distribution<std::uint32_t> quantized(0, (1u << shape.bits) - 1);
  const int perWord = 32 / shape.bits;
  for (std::int64_t i = 0; i < shape.rows * shape.cols; i += perWord) {
    std::uint32_t word = 0;
    for (int j = 0; j < perWord; ++j) {
      const std::uint32_t q = quantized(random);
      word |= q << (j * shape.bits);
      m.values[i + j] = scales[(i + j) / shape.groupSize] * q + biases[(i + j) / shape.groupSize];
      m.scaledIntegers[i + j] = std::abs(scales[(i + j) / shape.groupSize] * q);
    }
    for (int k = 0; k < 4; ++k) m.data.push_back(static_cast<std::byte>((word >> (8 * k)) & 0xFF));
  }
  m.w.data = m.data.data();
  m.w.scales = m.scales.data();
  m.w.biases = m.biases.data();
  return m;
}

std::vector<float> randomVector(std::int64_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> v(static_cast<std::size_t>(size));
  for (float& value : v) value = uniform(random);
  return v;
}

// Float rounding of a sum grows with the magnitudes summed, not with the result. With
// `quantizedX`, affine products may also use x rounded per group to int8 (KernelTable.h),
// which moves each x by at most half its group's step, max |x| / 127; and BF16 products x
// rounded to BF16, to nearest, which moves it by at most half a unit in the last of BF16's 8
// significant bits, 2^-8 |x|.
void expectProduct(const TestMatrix& m, const float* x, const float* y, const std::string& where,
                   bool quantizedX = false) {
  for (std::int64_t row = 0; row < m.w.rows; ++row) {
    double exact = 0.0, magnitude = 0.0, rounding = 0.0;
    for (std::int64_t col = 0; col < m.w.cols; ++col) {
      exact += m.values[row * m.w.cols + col] * x[col];
      magnitude += std::abs(m.values[row * m.w.cols + col] * x[col]);
    }
    if (quantizedX && m.w.format == WeightFormat::Affine)
      for (std::int64_t group = 0; group < m.w.cols / m.w.groupSize; ++group) {
        double largest = 0.0, integers = 0.0;
        for (std::int64_t col = group * m.w.groupSize; col < (group + 1) * m.w.groupSize; ++col) {
          largest = std::max(largest, std::abs(double{x[col]}));
          integers += m.scaledIntegers[row * m.w.cols + col];
        }
        rounding += integers * largest / 127.0 / 2.0;
      }
    if (quantizedX && m.w.format == WeightFormat::BF16) rounding = magnitude * 0x1p-8;
    ASSERT_NEAR(y[row], exact, 2e-6 * magnitude + 1.01 * rounding + 1e-6) << where << ", row " << row;
  }
}

// Column counts leave tails after every vector width; affine ones cross the kernels'
// blocks of 64 groups; every bit width, group size and scale dtype appears.
const Shape kShapes[] = {
    {"F32", WeightFormat::F32, 5, 1031},
    {"F16", WeightFormat::F16, 7, 1003},
    {"BF16", WeightFormat::BF16, 3, 77},
    {"BF16 past several blocks of 32 columns", WeightFormat::BF16, 4, 32 * 5 + 2},
    // So wide that a block of prompt-fill panels holds one, which matmul crosses from one to the next.
    {"BF16 of one panel a block", WeightFormat::BF16, 2, 4099},
    {"F32 narrower than a vector", WeightFormat::F32, 2, 5},
    {"4 bits, group 32, F16", WeightFormat::Affine, 5, 32 * 70, 4, 32, Dtype::F16},
    // A last group alone where kernels read two groups of 32 at a time.
    {"4 bits, group 32, an odd number of groups", WeightFormat::Affine, 3, 32 * 13, 4, 32, Dtype::BF16},
    // Groups past a multiple of eight, which some kernels take eight at a time.
    {"4 bits, group 64, BF16", WeightFormat::Affine, 3, 64 * 19, 4, 64, Dtype::BF16},
    {"4 bits, group 128, F32", WeightFormat::Affine, 2, 128 * 9, 4, 128, Dtype::F32},
    {"4 bits, group 64, fewer than eight groups", WeightFormat::Affine, 3, 64 * 3, 4, 64, Dtype::F16},
    {"8 bits, group 32, F16", WeightFormat::Affine, 3, 32 * 3, 8, 32, Dtype::F16},
    {"8 bits, group 64, BF16", WeightFormat::Affine, 4, 64 * 67, 8, 64, Dtype::BF16},
    {"8 bits, group 128, F32", WeightFormat::Affine, 2, 128, 8, 128, Dtype::F32},
};

// X prepared for the products with w, one row after another as activationsRow reads them;
// only x itself for unquantized weights.
struct PreparedX {
  std::vector<float> x, groupSums, groupScales;
  std::vector<std::int8_t> quantized;
  std::vector<std::uint16_t> bfloats;
  kernels::Activations rows;
};

PreparedX prepareX(const kernels::KernelTable& table, const WeightMatrix& w, std::int64_t n, unsigned seed) {
  PreparedX p;
  p.x = randomVector(n * w.cols, seed);
  p.rows = {p.x.data()};
  if (w.format == WeightFormat::BF16 && table.bfloatMatmul && n > 1) {  // as matmul prepares them
    p.bfloats.resize(static_cast<std::size_t>(n * kernels::bfloatRowLength(w)));
    for (std::int64_t i = 0; i < n; ++i)
      table.roundToBfloats(p.x.data() + i * w.cols, p.bfloats.data() + i * kernels::bfloatRowLength(w),
                           w.cols);
    p.rows.bfloats = p.bfloats.data();
  }
  if (w.format != WeightFormat::Affine) return p;
  const std::int64_t groups = w.cols / w.groupSize;
  p.groupSums.resize(static_cast<std::size_t>(n * groups));
  p.groupScales.resize(p.groupSums.size());
  p.quantized.resize(p.x.size());
  p.rows = {p.x.data(), p.groupSums.data(), p.groupScales.data(), p.quantized.data()};
  for (std::int64_t i = 0; i < n; ++i)
    table.prepareActivations(w, p.x.data() + i * w.cols, p.groupSums.data() + i * groups,
                             p.groupScales.data() + i * groups, p.quantized.data() + i * w.cols);
  return p;
}

// ---- Each variant the CPU has against double precision

class KernelVariantTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& variant = GetParam();
    if (variant == "avx2" && !kernels::cpuHasAvx2Fma()) GTEST_SKIP() << "this CPU lacks AVX2, FMA or F16C";
    if (variant == "avxvnni" && !kernels::cpuHasAvxVnni())
      GTEST_SKIP() << "this CPU lacks AVX2, FMA, F16C or AVX-VNNI";
    if (variant == "avx512" && !kernels::cpuHasAvx512())
      GTEST_SKIP() << "this CPU lacks AVX-512 F, BW, VL or VNNI";
    if (variant == "avx512bf16" && !kernels::cpuHasAvx512Bf16())
      GTEST_SKIP() << "this CPU lacks AVX-512 F, BW, VL, VNNI or BF16";
    m_table = variant == "avx512bf16" ? kernels::avx512Bf16Kernels()
              : variant == "avx512"   ? kernels::avx512Kernels()
              : variant == "avxvnni"  ? kernels::avxVnniKernels()
              : variant == "avx2"     ? kernels::avx2Kernels()
                                      : kernels::referenceKernels();
  }
  // One matvec written range by range, the ranges ending at `cuts` (the last cut is the row
  // count), checked as a whole against the exact product.
  void expectMatvecOverRanges(const Shape& shape, std::span<const std::int64_t> cuts, unsigned& seed,
                              bool quantizedX) {
    const TestMatrix m = makeTestMatrix(shape, seed++);
    const PreparedX prepared = prepareX(m_table, m.w, 1, seed++);
    std::vector<float> y(static_cast<std::size_t>(shape.rows), NAN);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
      m_table.matvecRows(m.w, prepared.rows, y.data(), cuts[i], cuts[i + 1]);
    expectProduct(m, prepared.x.data(), y.data(), "matvec", quantizedX);
  }

  kernels::KernelTable m_table{};
};

TEST_P(KernelVariantTest, MatvecAndDequantizeMatchDoublePrecision) {
  unsigned seed = 1;
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const TestMatrix m = makeTestMatrix(shape, seed++);
    const PreparedX prepared = prepareX(m_table, m.w, 1, seed++);

    std::vector<float> y(static_cast<std::size_t>(shape.rows), NAN);
    m_table.matvecRows(m.w, prepared.rows, y.data(), 0, 1);  // row ranges as the pool cuts them
    m_table.matvecRows(m.w, prepared.rows, y.data(), 1, shape.rows);
    // The reference multiplies by x itself, so it alone must be exact to float rounding; the
    // others round x for affine weights only.
    expectProduct(m, prepared.x.data(), y.data(), "matvec",
                  GetParam() != "reference" && shape.format == WeightFormat::Affine);

    std::vector<float> values(m.values.size());
    m_table.dequantizeRows(m.w, 1, shape.rows, values.data() + shape.cols);
    m_table.dequantizeRows(m.w, 0, 1, values.data());
    for (std::size_t i = 0; i < values.size(); ++i)
      ASSERT_NEAR(values[i], m.values[i], 1e-6 * (1.0 + std::abs(m.values[i]))) << "element " << i;
  }
}

// Enough rows for several blocks of the SIMD kernels (16 rows) and ranges cut anywhere, so that
// full blocks, blocks cut short and blocks that start mid-range all run; columns that end within
// a step of the kernels come from the shapes above.
TEST_P(KernelVariantTest, AffineMatvecMatchesDoublePrecisionOnAnyRowRange) {
  unsigned seed = 500;
  for (Shape shape : kShapes) {
    if (shape.format != WeightFormat::Affine) continue;
    shape.rows = 2 * 16 + 5;
    SCOPED_TRACE(shape.name);
    const std::int64_t cuts[] = {0, 1, 20, 36, shape.rows};
    expectMatvecOverRanges(shape, cuts, seed, GetParam() != "reference");
  }
}

// Float weights the same way, with column counts around the steps in which the SIMD kernels read
// a row (16 and 32 values) and rows for a full block of eight, blocks cut short and ranges that
// start mid-block.
TEST_P(KernelVariantTest, FloatMatvecMatchesDoublePrecisionOnAnyRowRangeAndColumnCount) {
  unsigned seed = 600;
  for (const WeightFormat format : {WeightFormat::BF16, WeightFormat::F16, WeightFormat::F32})
    for (const std::int64_t cols : {1, 15, 16, 17, 31, 32, 33, 64 + 20, 32 * 9}) {
      const Shape shape{"float rows", format, 2 * 8 + 5, cols};
      SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(format) << ", " << cols << " columns");
      const std::int64_t cuts[] = {0, 1, 6, 15, shape.rows};
      expectMatvecOverRanges(shape, cuts, seed, false);
    }
}

// Decoding a token and filling a prompt that contains it must give the same bits: the next
// layer rounds x to integers, which would turn a last-bit difference into a whole step.
TEST_P(KernelVariantTest, MatvecAndMatmulRowsGiveTheSameBits) {
  unsigned seed = 700;
  for (Shape shape : kShapes) {
    if (shape.format != WeightFormat::Affine) continue;
    // More panels than a block holds, the last one short, in one call.
    shape.rows = 1;
    const std::int64_t blockPanels = kernels::matmulBlockPanels(makeTestMatrix(shape, seed).w);
    shape.rows = kernels::kMatmulPanelRows * (blockPanels + 1) + 21;
    SCOPED_TRACE(shape.name);
    const TestMatrix m = makeTestMatrix(shape, seed++);
    constexpr std::int64_t n = 13;  // full tiles of rows of X and a narrower one
    const PreparedX prepared = prepareX(m_table, m.w, n, seed++);
    std::vector<std::byte> scratch(static_cast<std::size_t>(kernels::matmulScratchBytes(m.w)) + 64);
    std::byte* aligned = scratch.data() + (64 - reinterpret_cast<std::uintptr_t>(scratch.data()) % 64) % 64;
    std::vector<float> filled(static_cast<std::size_t>(n * shape.rows), NAN), decoded(filled.size(), NAN);
    m_table.matmulRows(m.w, prepared.rows, n, filled.data(), 0, shape.rows, aligned);
    for (std::int64_t i = 0; i < n; ++i)
      m_table.matvecRows(m.w, kernels::activationsRow(m.w, prepared.rows, i), decoded.data() + i * shape.rows,
                         0, shape.rows);
    for (std::size_t i = 0; i < filled.size(); ++i) ASSERT_EQ(filled[i], decoded[i]) << "output " << i;
  }
}

// Each variant's preparation of x must round exactly as the scalar one does (the kernels'
// error bound assumes round(x / step)); only the group sums may differ by float rounding.
TEST_P(KernelVariantTest, PreparesActivationsAsTheScalarCodeDoes) {
  unsigned seed = 900;
  for (const Shape& shape : kShapes) {
    if (shape.format != WeightFormat::Affine) continue;
    SCOPED_TRACE(shape.name);
    const TestMatrix m = makeTestMatrix(shape, seed++);
    const kernels::KernelTable scalar = kernels::referenceKernels();
    std::vector<float> x = randomVector(shape.cols, seed++);
    // The last group's step is exactly 1 (its largest value is the largest integer), so that
    // halves meet the rounding: to even, as lrint does; the first group, when it is another
    // one, is all zeros and has no step.
    const auto last = static_cast<std::size_t>(shape.cols - shape.groupSize);
    if (last > 0) std::fill(x.begin(), x.begin() + shape.groupSize, 0.0f);
    x[last] = 127.0f;
    x[last + 3] = 0.5f;
    x[last + 4] = -2.5f;
    x[last + 5] = 3.5f;
    const std::int64_t groups = shape.cols / shape.groupSize;
    std::vector<float> sums(static_cast<std::size_t>(groups)), scales(sums.size()), expectedSums(sums.size()),
        expectedScales(sums.size());
    std::vector<std::int8_t> quantized(x.size()), expectedQuantized(x.size());
    m_table.prepareActivations(m.w, x.data(), sums.data(), scales.data(), quantized.data());
    scalar.prepareActivations(m.w, x.data(), expectedSums.data(), expectedScales.data(),
                              expectedQuantized.data());
    EXPECT_EQ(quantized, expectedQuantized);
    EXPECT_EQ(scales, expectedScales);
    for (std::int64_t g = 0; g < groups; ++g) {
      double magnitude = 0.0;  // float rounding of a sum grows with it
      for (std::int64_t col = g * shape.groupSize; col < (g + 1) * shape.groupSize; ++col)
        magnitude += std::abs(x[col]);
      EXPECT_NEAR(sums[g], expectedSums[g], 1e-7 * shape.groupSize * magnitude + 1e-6) << g;
    }
  }
}

TEST_P(KernelVariantTest, VectorOperationsMatchDoublePrecisionAtOddLengths) {
  for (const std::int64_t n : {0, 1, 7, 8, 9, 17, 100, 4099}) {
    SCOPED_TRACE(n);
    const std::vector<float> a = randomVector(n, 11), b = randomVector(n, 12);
    double exact = 0.0, magnitude = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
      exact += double{a[i]} * b[i];
      magnitude += std::abs(double{a[i]} * b[i]);
    }
    EXPECT_NEAR(m_table.dot(a.data(), b.data(), n), exact, 2e-6 * magnitude + 1e-7);

    std::vector<float> y = b;
    m_table.axpy(-0.75f, a.data(), y.data(), n);
    for (std::int64_t i = 0; i < n; ++i) ASSERT_NEAR(y[i], b[i] - 0.75 * a[i], 1e-6) << "index " << i;

    // In place, as rmsNorm uses it; the same rounding as the plain expression.
    std::vector<float> scaled = a;
    m_table.scaleMultiply(scaled.data(), 1.7f, b.data(), scaled.data(), n);
    for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(scaled[i], a[i] * 1.7f * b[i]) << "index " << i;

    // Gates across exp's range and past it, where silu is 0 or the gate itself.
    std::vector<float> gate(a.size());
    for (std::int64_t i = 0; i < n; ++i) gate[i] = i % 17 == 3 ? 100.0f * a[i] : 12.0f * a[i];
    std::vector<float> gated(gate.size());
    m_table.siluMul(gate.data(), b.data(), gated.data(), n);
    for (std::int64_t i = 0; i < n; ++i) {
      const double expected = gate[i] / (1.0 + std::exp(-double{gate[i]})) * b[i];
      ASSERT_NEAR(gated[i], expected, 1e-6 * (1.0 + std::abs(expected))) << "gate " << gate[i];
    }
  }
}

// Keys and values as the cache holds them: F16 bits, and the values those bits stand for.
struct HalfRows {
  std::vector<std::uint16_t> bits;
  std::vector<float> values;
};

HalfRows randomHalfRows(std::int64_t n, unsigned seed) {
  HalfRows rows{std::vector<std::uint16_t>(static_cast<std::size_t>(n)), randomVector(n, seed)};
  for (std::size_t i = 0; i < rows.bits.size(); ++i) {
    rows.bits[i] = floatToFloat16(rows.values[i]);
    rows.values[i] = float16ToFloat(rows.bits[i]);
  }
  return rows;
}

// Group sizes and position counts around the kernels' blocks of rows and positions, and head
// sizes with a tail past their vector widths.
TEST_P(KernelVariantTest, AttentionOfOneHeadMatchesDoublePrecision) {
  for (const std::int64_t headDim : {8, 12, 64, 80, 128, 136}) {
    for (const std::int64_t rows : {1, 2, 3, 5}) {
      for (const std::int64_t positions : {1, 3, 4, 5, 9, 33, 70}) {
        SCOPED_TRACE(testing::Message()
                     << "headDim " << headDim << ", rows " << rows << ", positions " << positions);
        const std::vector<float> q = randomVector(rows * headDim, 21);
        const HalfRows keys = randomHalfRows(positions * headDim, 22),
                       values = randomHalfRows(positions * headDim, 23);
        const std::vector<float> weights = randomVector(rows * positions, 24),
                                 start = randomVector(rows * headDim, 25);
        std::vector<float> scores(static_cast<std::size_t>(rows * positions));
        m_table.attentionScores(q.data(), rows, keys.bits.data(), positions, headDim, scores.data());
        std::vector<float> out = start;
        m_table.attentionValues(weights.data(), rows, values.bits.data(), positions, headDim, out.data());
        for (std::int64_t r = 0; r < rows; ++r) {
          for (std::int64_t j = 0; j < positions; ++j) {
            double exact = 0.0;
            for (std::int64_t i = 0; i < headDim; ++i)
              exact += double{q[r * headDim + i]} * keys.values[j * headDim + i];
            ASSERT_NEAR(scores[r * positions + j], exact, 1e-5 * headDim)
                << "score of row " << r << ", position " << j;
          }
          for (std::int64_t i = 0; i < headDim; ++i) {
            double exact = start[r * headDim + i];
            for (std::int64_t j = 0; j < positions; ++j)
              exact += double{weights[r * positions + j]} * values.values[j * headDim + i];
            ASSERT_NEAR(out[r * headDim + i], exact, 1e-5 * positions)
                << "output of row " << r << ", column " << i;
          }
        }
      }
    }
  }
}

// Prompt-fill attention's block products, where a variant has its own: every tail of rows and
// columns of a tile, strides wider than the blocks, and C accumulated or overwritten.
TEST_P(KernelVariantTest, BlockProductsMatchDoublePrecision) {
  if (!m_table.blockProduct) GTEST_SKIP() << "this variant leaves attention's blocks to OpenBLAS";
  struct Case {
    std::int64_t m, n, k;
  };
  for (const Case& shape : {Case{1, 1, 1}, Case{6, 64, 128}, Case{7, 65, 3}, Case{13, 130, 129},
                            Case{128, 17, 64}, Case{5, 47, 512}}) {
    for (const bool accumulate : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << shape.m << " x " << shape.n << " x " << shape.k << (accumulate ? ", accumulated" : ""));
      const std::int64_t lda = shape.k + 3, ldb = shape.n + 5, ldc = shape.n + 2;
      const std::vector<float> a = randomVector(shape.m * lda, 31), b = randomVector(shape.k * ldb, 32);
      const std::vector<float> start = randomVector(shape.m * ldc, 33);
      std::vector<float> c = start;
      m_table.blockProduct(a.data(), lda, b.data(), ldb, c.data(), ldc, shape.m, shape.n, shape.k,
                           accumulate);
      for (std::int64_t i = 0; i < shape.m; ++i)
        for (std::int64_t j = 0; j < ldc; ++j) {
          const float got = c[i * ldc + j];
          if (j >= shape.n) {  // past the block: untouched
            ASSERT_EQ(got, start[i * ldc + j]) << "row " << i << ", column " << j;
            continue;
          }
          double exact = accumulate ? start[i * ldc + j] : 0.0;
          for (std::int64_t t = 0; t < shape.k; ++t) exact += double{a[i * lda + t]} * b[t * ldb + j];
          ASSERT_NEAR(got, exact, 1e-6 * static_cast<double>(shape.k + 1)) << "row " << i << ", column " << j;
        }
    }
  }
  for (const auto& [rows, cols] : {std::pair{1, 1}, {16, 16}, {17, 33}, {35, 128}, {500, 64}}) {
    SCOPED_TRACE(testing::Message() << "transposing " << rows << " x " << cols);
    const HalfRows halves = randomHalfRows(static_cast<std::int64_t>(rows) * cols, 34);
    std::vector<float> out(halves.values.size(), NAN);
    m_table.halvesToFloatsTransposed(halves.bits.data(), rows, cols, out.data());
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j)
        ASSERT_EQ(out[static_cast<std::size_t>(j) * rows + i],
                  halves.values[static_cast<std::size_t>(i) * cols + j])
            << "row " << i << ", column " << j;
  }
}

// Conversion of the cache's keys and values: rounding to nearest even, saturation instead of
// infinities, NaN kept. Each case is converted in a run long enough for vector lanes and on
// its own, which takes the scalar tail.
TEST_P(KernelVariantTest, HalvesRoundAndSaturate) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    std::uint16_t half;
  };
  const Case cases[] = {
      {1.0f, 0x3C00},
      {-2.5f, 0xC100},
      {1.0f + 0x1.0p-11f, 0x3C00},  // tie: to even
      {1.0f + 0x3.0p-11f, 0x3C02},  // tie: up to even
      {65504.0f, 0x7BFF},           // the largest half
      {65519.0f, 0x7BFF},           // rounds down to it
      {65520.0f, 0x7BFF},           // would round to infinity: saturates
      {-1e6f, 0xFBFF},
      {kInfinity, 0x7BFF},
      {-kInfinity, 0xFBFF},
      {0x1.0p-24f, 0x0001},  // the smallest subnormal
      {0x1.0p-26f, 0x0000},  // below half of it
      {-0.0f, 0x8000},
  };
  std::vector<float> values;
  std::vector<std::uint16_t> expected;
  for (int repeat = 0; repeat < 3; ++repeat)
    for (const Case& c : cases) {
      values.push_back(c.value);
      expected.push_back(c.half);
    }
  for (const Case& c : cases) {
    std::uint16_t alone = 0;
    m_table.floatsToHalves(&c.value, &alone, 1);
    EXPECT_EQ(alone, c.half) << "value " << c.value << " on its own";
    float back = 0.0f;
    m_table.halvesToFloats(&alone, &back, 1);
    EXPECT_EQ(back, float16ToFloat(c.half)) << "value " << c.value << " on its own";
  }
  values.push_back(std::numeric_limits<float>::quiet_NaN());
  std::vector<std::uint16_t> halves(values.size());
  m_table.floatsToHalves(values.data(), halves.data(), static_cast<std::int64_t>(values.size()));
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(halves[i], expected[i]) << "value " << values[i] << " at " << i;
  std::vector<float> back(halves.size());
  m_table.halvesToFloats(halves.data(), back.data(), static_cast<std::int64_t>(halves.size()));
  EXPECT_TRUE(std::isnan(back.back()));
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(back[i], float16ToFloat(expected[i])) << i;
}

TEST_P(KernelVariantTest, MatmulRowsMatchDoublePrecision) {
  unsigned seed = 300;
  for (Shape shape : kShapes) {
    // Rows past one panel and a last panel cut short, so every panel path runs.
    shape.rows = kernels::kMatmulPanelRows + 21;
    SCOPED_TRACE(shape.name);
    const TestMatrix m = makeTestMatrix(shape, seed++);
    std::vector<std::byte> scratch(static_cast<std::size_t>(kernels::matmulScratchBytes(m.w)) + 64);
    std::byte* aligned = scratch.data() + (64 - reinterpret_cast<std::uintptr_t>(scratch.data()) % 64) % 64;
    // Every count of rows up to 13: each narrower tile alone and after full tiles, for tiles of
    // up to 12 rows.
    for (std::int64_t n = 1; n <= 13; ++n) {
      SCOPED_TRACE(n);
      const PreparedX prepared = prepareX(m_table, m.w, n, seed++);
      // x rounded for the integer products of affine weights, or to BF16 where it was prepared so.
      const bool quantizedX = GetParam() != "reference" &&
                              (shape.format == WeightFormat::Affine || prepared.rows.bfloats != nullptr);
      // Row ranges as matmul cuts them, at panel boundaries: a panel at a time, the last one
      // short, and both panels in one call.
      for (const bool oneCall : {false, true}) {
        SCOPED_TRACE(oneCall ? "one call" : "a panel a call");
        std::vector<float> y(static_cast<std::size_t>(n * shape.rows), NAN);
        if (oneCall) {
          m_table.matmulRows(m.w, prepared.rows, n, y.data(), 0, shape.rows, aligned);
        } else {
          m_table.matmulRows(m.w, prepared.rows, n, y.data(), 0, kernels::kMatmulPanelRows, aligned);
          m_table.matmulRows(m.w, prepared.rows, n, y.data(), kernels::kMatmulPanelRows, shape.rows, aligned);
        }
        for (std::int64_t i = 0; i < n; ++i)
          expectProduct(m, prepared.x.data() + i * shape.cols, y.data() + i * shape.rows,
                        "row " + std::to_string(i) + " of X", quantizedX);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, KernelVariantTest,
                         ::testing::Values("reference", "avx2", "avxvnni", "avx512", "avx512bf16"),
                         [](const auto& info) { return info.param; });

// ---- The public operations, on the variant chosen for this CPU

TEST(KernelsTest, MatvecAndMatmulMatchDoublePrecisionAcrossThreads) {
  ThreadPool pool(3);
  unsigned seed = 100;
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const TestMatrix m = makeTestMatrix(shape, seed++);
    // 1 is the decode path, 3 reads each block of W for several rows, 130 goes through sgemm,
    // or, with integer or BF16 matmul kernels, multiplies affine weights with x rounded to int8
    // and BF16 weights with x rounded to BF16 (from 2 rows on).
    for (const std::int64_t n : {1, 3, 130}) {
      SCOPED_TRACE(n);
      const std::vector<float> x = randomVector(n * shape.cols, seed++);
      std::vector<float> y(static_cast<std::size_t>(n * shape.rows), NAN);
      if (n == 1)
        matvec(m.w, x, y, pool);
      else
        matmul(m.w, x, n, y, pool);
      for (std::int64_t i = 0; i < n; ++i)
        expectProduct(m, x.data() + i * shape.cols, y.data() + i * shape.rows,
                      "row " + std::to_string(i) + " of X",
                      shape.format == WeightFormat::BF16 ? n > 1 && kernels::chosenKernels().bfloatMatmul
                                                         : n < 128 || kernels::chosenKernels().integerMatmul);
    }
  }
}

// Segments handed to their handler must be complete when it runs, each exactly once, whether a
// segment lies within one thread's rows or across several, the products share one prepared
// input or not, and across calls whose counters reuse the same memory.
TEST(KernelsTest, MatvecSameInputHandsOverEachFinishedSegmentOnce) {
  using Kind = RowOrder::Kind;
  struct Case {
    const char* name;
    std::vector<Shape> shapes;
    RowOrder order;
    std::int64_t segmentRows;  // not used when interleaved
  };
  const std::int64_t cols = 128;
  const Case cases[] = {
      {"each product's own, segments cut across panels",
       {{"4-bit", WeightFormat::Affine, 320, cols, 4, 64}, {"4-bit", WeightFormat::Affine, 100, cols, 4, 64}},
       {},
       48},
      {"paired",
       {{"4-bit", WeightFormat::Affine, 200, cols, 4, 64}, {"4-bit", WeightFormat::Affine, 200, cols, 4, 64}},
       {Kind::Paired},
       64},
      {"each product's own, inputs prepared differently",
       {{"4-bit", WeightFormat::Affine, 96, cols, 4, 64}, {"F16", WeightFormat::F16, 96, cols}},
       {},
       32},
      {"paired, prepared differently",
       {{"4-bit", WeightFormat::Affine, 200, cols, 4, 64}, {"8-bit", WeightFormat::Affine, 200, cols, 8, 32}},
       {Kind::Paired},
       40},
      {"one row per segment", {{"8-bit", WeightFormat::Affine, 70, cols, 8, 64}}, {}, 1},
      // A layer's queries, keys and values by key/value head: parts of unlike sizes, some not a
      // whole panel, some more than one.
      {"interleaved",
       {{"4-bit", WeightFormat::Affine, 6 * 48, cols, 4, 64},
        {"4-bit", WeightFormat::Affine, 6 * 24, cols, 4, 64},
        {"4-bit", WeightFormat::Affine, 6 * 24, cols, 4, 64}},
       {Kind::Interleaved, 6},
       0},
      {"interleaved, prepared differently",
       {{"4-bit", WeightFormat::Affine, 5 * 40, cols, 4, 64}, {"F16", WeightFormat::F16, 5 * 8, cols}},
       {Kind::Interleaved, 5},
       0},
  };
  ThreadPool pool(4);
  const std::vector<float> x = randomVector(cols, 31);
  for (int round = 0; round < 10; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
      std::vector<TestMatrix> matrices;
      std::vector<std::vector<float>> expected, y;
      for (std::size_t m = 0; m < c.shapes.size(); ++m) {
        matrices.push_back(makeTestMatrix(c.shapes[m], 40 + static_cast<unsigned>(m)));
        expected.emplace_back(static_cast<std::size_t>(c.shapes[m].rows));
        matvec(matrices.back().w, x, expected.back(), pool);
        y.emplace_back(expected.back().size(), NAN);
      }
      std::vector<Product> products;
      for (std::size_t m = 0; m < matrices.size(); ++m) products.push_back({matrices[m].w, y[m]});
      const auto segmentRows = [&](std::size_t m) {
        return c.order.kind == Kind::Interleaved ? c.shapes[m].rows / c.order.segments : c.segmentRows;
      };
      const bool oneCallPerSegment = c.order.kind != Kind::ProductByProduct;

      std::mutex mutex;
      std::map<std::pair<std::size_t, std::int64_t>, int> handed;
      std::vector<std::string> unfinished;
      const RowSegments segments{
          .order = c.order, .rows = c.segmentRows, .done = [&](std::size_t product, std::int64_t segment) {
            std::lock_guard lock(mutex);
            ++handed[{product, segment}];
            for (std::size_t m = 0; m < y.size(); ++m) {
              if (!oneCallPerSegment && m != product) continue;
              const std::int64_t end = std::min<std::int64_t>(y[m].size(), (segment + 1) * segmentRows(m));
              for (std::int64_t row = segment * segmentRows(m); row < end; ++row)
                if (!(y[m][row] == expected[m][row]))  // NaN until computed
                  unfinished.push_back(testing::PrintToString(std::tuple(m, segment, row)));
            }
          }};
      matvecSameInput(products, x, segments, pool);

      EXPECT_THAT(unfinished, testing::IsEmpty())
          << "(product, segment, row) not yet computed when handed over";
      std::map<std::pair<std::size_t, std::int64_t>, int> once;
      for (std::size_t m = 0; m < (oneCallPerSegment ? 1 : y.size()); ++m)
        for (std::int64_t segment = 0; segment * segmentRows(m) < static_cast<std::int64_t>(y[m].size());
             ++segment)
          once[{m, segment}] = 1;
      EXPECT_EQ(handed, once);
      EXPECT_EQ(y, expected);
    }
  }
}

// A single token's products are dealt out in panels whose count one word holds; a matrix with
// more rows than that has larger panels, and every row must still be computed.
TEST(KernelsTest, MatvecComputesEveryRowOfAVeryTallMatrix) {
  const TestMatrix m = makeTestMatrix({"F16", WeightFormat::F16, 2'200'000, 2}, 5);
  const std::vector<float> x = {0.5f, -2.0f};
  std::vector<float> y(static_cast<std::size_t>(m.w.rows), NAN);
  ThreadPool pool(3);
  matvec(m.w, x, y, pool);
  std::int64_t wrong = 0;
  for (std::int64_t row = 0; row < m.w.rows; ++row)
    if (!(std::abs(y[row] - (0.5 * m.values[2 * row] - 2.0 * m.values[2 * row + 1])) < 1e-5)) ++wrong;
  EXPECT_EQ(wrong, 0);
}

// Through sgemm, the products of one input are cut into tiles of rows that the pool's threads
// take in one loop: matrices of several tiles, with a shorter last one, beside matrices of one.
TEST(KernelsTest, MatmulSameInputComputesEveryTileOfEveryProduct) {
  const std::int64_t cols = 40, n = 130;
  const TestMatrix matrices[] = {
      makeTestMatrix({"F16", WeightFormat::F16, 1100, cols}, 61),
      makeTestMatrix({"F16", WeightFormat::F16, 3, cols}, 62),
      makeTestMatrix({"F16", WeightFormat::F16, 530, cols}, 63),
  };
  const std::vector<float> x = randomVector(n * cols, 64);
  std::vector<std::vector<float>> y;
  std::vector<Product> products;
  for (const TestMatrix& m : matrices) y.emplace_back(static_cast<std::size_t>(n * m.w.rows), NAN);
  for (std::size_t m = 0; m < std::size(matrices); ++m) products.push_back({matrices[m].w, y[m]});
  ThreadPool pool(3);
  matmulSameInput(products, x, n, pool);
  for (std::size_t m = 0; m < std::size(matrices); ++m)
    for (std::int64_t i = 0; i < n; ++i)
      expectProduct(matrices[m], x.data() + i * cols, y[m].data() + i * matrices[m].w.rows,
                    "product " + std::to_string(m) + ", row " + std::to_string(i) + " of X");
}

// The SwiGLU taken row by row inside the down projection's rounding of X must give what the
// two steps give apart, bit for bit, both in `gate` and in Y: for weights whose X is rounded
// (affine, and BF16 where the CPU multiplies BF16) and for those that take X as it is, and for
// a single row, rows rounded on the calling thread, on the pool, and through sgemm.
TEST(KernelsTest, SwigluMatmulGivesWhatSiluMulThenMatmulGive) {
  const Shape shapes[] = {
      {"4 bits, group 64", WeightFormat::Affine, 45, 64 * 5, 4, 64, Dtype::BF16},
      {"8 bits, group 32", WeightFormat::Affine, 37, 32 * 7, 8, 32, Dtype::F16},
      {"BF16", WeightFormat::BF16, 33, 130},
      {"F32", WeightFormat::F32, 35, 96},
  };
  ThreadPool pool(3);
  unsigned seed = 900;
  for (const Shape& shape : shapes) {
    const TestMatrix m = makeTestMatrix(shape, seed++);
    for (const std::int64_t n : {1, 5, 20, 130}) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(n) + " rows");
      // Gate values up to +-8 reach both ends of silu; up of either sign.
      std::vector<float> gate = randomVector(n * shape.cols, seed++);
      for (float& value : gate) value *= 8.0f;
      const std::vector<float> up = randomVector(n * shape.cols, seed++);
      std::vector<float> expectedGate(gate.size()), expected(static_cast<std::size_t>(n * shape.rows), NAN);
      // Row by row: a SIMD siluMul takes a row's last few values apart from its vectors.
      const auto row = [&](auto& matrix, std::int64_t i) {
        return std::span(matrix).subspan(static_cast<std::size_t>(i * shape.cols),
                                         static_cast<std::size_t>(shape.cols));
      };
      for (std::int64_t i = 0; i < n; ++i) siluMul(row(gate, i), row(up, i), row(expectedGate, i));
      matmul(m.w, expectedGate, n, expected, pool);
      std::vector<float> y(expected.size(), NAN);
      swigluMatmul(m.w, gate, up, n, y, pool);
      EXPECT_EQ(gate, expectedGate);
      EXPECT_EQ(y, expected);
    }
  }
}

TEST(KernelsTest, MatmulReadsFloatWeightsThatAreNotAligned) {
  // Tensors start where the file puts them; an F32 tensor may start at an odd byte.
  const TestMatrix aligned = makeTestMatrix({"F32", WeightFormat::F32, 33, 40}, 7);
  std::vector<std::byte> shifted(aligned.data.size() + 1);
  std::memcpy(shifted.data() + 1, aligned.data.data(), aligned.data.size());
  TestMatrix m = aligned;
  m.w.data = shifted.data() + 1;
  ThreadPool pool(2);
  const std::int64_t n = 130;  // enough rows for sgemm
  const std::vector<float> x = randomVector(n * 40, 8);
  std::vector<float> y(n * 33);
  matmul(m.w, x, n, y, pool);
  for (std::int64_t i = 0; i < n; ++i) expectProduct(m, x.data() + i * 40, y.data() + i * 33, "unaligned");
}

TEST(KernelsTest, VectorHelpersMatchDoublePrecision) {
  const std::vector<float> x = {0.5f, -2.0f, 3.25f, 0.0f, 1e-3f, -7.5f, 4.0f};
  const std::vector<float> weight = {1.0f, 0.5f, -1.0f, 2.0f, 3.0f, 0.25f, 1.5f};

  std::vector<float> normed(x.size());
  rmsNorm(x, weight, 1e-5f, normed);
  double meanSquare = 0.0;
  for (float v : x) meanSquare += double{v} * v / x.size();
  for (std::size_t i = 0; i < x.size(); ++i)
    EXPECT_NEAR(normed[i], x[i] / std::sqrt(meanSquare + 1e-5) * weight[i], 1e-6);

  // Logits far above exp's range must not overflow.
  std::vector<float> probabilities = {1000.0f, 999.0f, 990.0f, -1000.0f};
  softmax(probabilities);
  const double total = 1.0 + std::exp(-1.0) + std::exp(-10.0) + std::exp(-2000.0);
  EXPECT_NEAR(probabilities[0], 1.0 / total, 1e-7);
  EXPECT_NEAR(probabilities[1], std::exp(-1.0) / total, 1e-7);
  EXPECT_NEAR(probabilities[2], std::exp(-10.0) / total, 1e-9);
  EXPECT_EQ(probabilities[3], 0.0f);

  std::vector<float> gated(x.size());
  siluMul(x, weight, gated);
  for (std::size_t i = 0; i < x.size(); ++i)
    EXPECT_NEAR(gated[i], x[i] / (1.0 + std::exp(-double{x[i]})) * weight[i], 1e-6);
}

// maximum and scale run sixteen lanes at a time and the rest one by one: lengths below, at and
// past a multiple of sixteen, with the largest value in the lanes or in the rest, and NaNs.
TEST(KernelsTest, MaximumAndScaleCoverEveryLengthAroundTheLanes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  EXPECT_EQ(maximum({}), -infinity);
  EXPECT_EQ(maximum(std::vector<float>(20, nan)), -infinity);
  for (const std::size_t length : {1, 7, 15, 16, 17, 31, 32, 33, 50}) {
    SCOPED_TRACE(length);
    std::vector<float> values(length);
    for (std::size_t i = 0; i < length; ++i) values[i] = -100.0f + static_cast<float>((i * 7) % 13);
    for (std::size_t top = 0; top < length; ++top) {
      std::vector<float> with = values;
      with[top] = 5.0f;
      if (top + 1 < length) with[top + 1] = nan;  // a NaN beside it, in its lane or the next
      if (top > 0) with[0] = nan;
      EXPECT_EQ(maximum(with), 5.0f) << "largest at " << top;
    }
    std::vector<float> scaled(length), inPlace = values;
    scale(values, -0.75f, scaled);
    scale(inPlace, -0.75f, inPlace);
    for (std::size_t i = 0; i < length; ++i) {
      EXPECT_EQ(scaled[i], values[i] * -0.75f) << i;
      EXPECT_EQ(inPlace[i], scaled[i]) << i;
    }
  }
}

TEST(KernelsTest, ConvertsHalfAndBfloatBitsBothWays) {
  struct Case {
    Dtype dtype;
    std::uint16_t bits;
    float value;
  };
  const Case cases[] = {
      {Dtype::F16, 0x3C00, 1.0f},         {Dtype::F16, 0xC100, -2.5f}, {Dtype::F16, 0x7BFF, 65504.0f},
      {Dtype::F16, 0x0001, 0x1p-24f},     {Dtype::BF16, 0x3F80, 1.0f}, {Dtype::BF16, 0xC020, -2.5f},
      {Dtype::BF16, 0x7F7F, 0x1.FEp127f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::byte stored[2] = {static_cast<std::byte>(c.bits & 0xFF), static_cast<std::byte>(c.bits >> 8)};
    float value = 0.0f;
    toFloat(c.dtype, stored, std::span(&value, 1));
    EXPECT_EQ(value, c.value);
    std::byte written[2] = {};
    fromFloat(std::span(&c.value, 1), c.dtype, written);
    EXPECT_EQ(written[0], stored[0]);
    EXPECT_EQ(written[1], stored[1]);
  }
}

}  // namespace
}  // namespace mindloom::platform::inference
