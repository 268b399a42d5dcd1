// AVX2 + AVX-VNNI (256-bit) affine matrix kernels. Built with "-mavx2;-mfma;-mf16c;-mavxvnni":
// holds only its kernels and static functions (see KernelTable.h).
//
// Both kernels do the same float arithmetic per row of W and row of X, in the same order: for
// each group in turn,
//   sum = fma(float(dot(q, xq)), s * xScale, sum);  sum = fma(b, xSum, sum),
// with dot(q, xq) an exact integer. Decoding a token thus gives the same bits as filling a prompt
// that contains it. Weights of either width meet int8 x through VPDPBUSD.

#include <immintrin.h>

#include <cstring>

#include "platform/inference/kernels/Avx2Helpers.h"
#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference::kernels {
namespace {

// Scales and biases of this many groups are converted to float at once, on the stack.
constexpr std::int64_t kScaleBlock = 64;
static_assert(kScaleBlock % 8 == 0, "scale blocks are transposed eight groups at a time");

// Lanes [0, count) set, for _mm256_maskstore_ps.
__m256i leadingLanes(int count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

std::int32_t load4(const void* p) {
  std::int32_t value;
  std::memcpy(&value, p, 4);
  return value;
}

// ---- One row of X (decoding): eight rows of W at a time, row r in lane r

// The int32 partial sums of one group of row `q` (its packed bytes) with x's rounded values.
// 4 bits: a block of 32 columns is 16 bytes, its even columns in the low nibbles, and x holds
// each block's 16 even columns, then its 16 odd ones. Rows are read 32 bytes (two blocks) at a
// time, against x's even columns of both blocks (xEven) and their odd ones (xOdd); a group of
// 32 columns alone takes a block's 16 bytes.
template <int groupSize>
__m256i groupDot4(const std::uint8_t* q, const std::int8_t* xq, const __m256i xEven[], const __m256i xOdd[]) {
  const __m256i nibbles = _mm256_set1_epi8(0x0F);
  __m256i acc = _mm256_setzero_si256();
  if constexpr (groupSize == 32) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m256i values = _mm256_and_si256(_mm256_set_m128i(_mm_srli_epi16(bytes, 4), bytes), nibbles);
    return _mm256_dpbusd_avx_epi32(acc, values, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq)));
  } else {
#pragma GCC unroll 2
    for (int step = 0; step < groupSize / 64; ++step) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + step * 32));
      acc = _mm256_dpbusd_avx_epi32(acc, _mm256_and_si256(bytes, nibbles), xEven[step]);
      acc = _mm256_dpbusd_avx_epi32(acc, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibbles), xOdd[step]);
    }
    return acc;
  }
}

// x's even and odd columns of the two blocks of 64 columns from `xq`, as groupDot4 and
// pairDots4 read them.
void pairX(const std::int8_t* xq, __m256i& xEven, __m256i& xOdd) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32));
  xEven = _mm256_permute2x128_si256(first, second, 0x20);
  xOdd = _mm256_permute2x128_si256(first, second, 0x31);
}

// 8 bits: the row's bytes and x, both in column order.
template <int groupSize>
__m256i groupDot8(const std::uint8_t* q, const std::int8_t* xq) {
  __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 4
  for (int block = 0; block < groupSize / 32; ++block)
    acc = _mm256_dpbusd_avx_epi32(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + block * 32)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + block * 32)));
  return acc;
}

// Lane r: the sum of the lanes of acc[r]. Integer sums are exact in any order.
__m256i foldRows(const __m256i acc[8]) {
  const __m256i low = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
  const __m256i high =
      _mm256_hadd_epi32(_mm256_hadd_epi32(acc[4], acc[5]), _mm256_hadd_epi32(acc[6], acc[7]));
  return _mm256_add_epi32(_mm256_permute2x128_si256(low, high, 0x20),
                          _mm256_permute2x128_si256(low, high, 0x31));
}

// Lane r of first: the sum of the low 128-bit lane of acc[r]; of second, of its high lane.
void foldRowHalves(const __m256i acc[8], __m256i& first, __m256i& second) {
  const __m256i low = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
  const __m256i high =
      _mm256_hadd_epi32(_mm256_hadd_epi32(acc[4], acc[5]), _mm256_hadd_epi32(acc[6], acc[7]));
  first = _mm256_permute2x128_si256(low, high, 0x20);
  second = _mm256_permute2x128_si256(low, high, 0x31);
}

// y[first + r] for r < count <= 8; rows past `count` repeat the last one and are not stored.
template <int bits, int groupSize>
void affineBlock(const WeightMatrix& w, const Activations& x, std::int64_t first, int count, float* y) {
  constexpr std::int64_t groupBytes = groupSize * bits / 8;
  const std::int64_t groups = w.cols / groupSize;
  const std::int64_t rowBytes = w.cols * bits / 8;
  std::int64_t rowIndex[8];
  const std::uint8_t* rows[8];
  for (int r = 0; r < 8; ++r) {
    rowIndex[r] = first + (r < count ? r : count - 1);
    rows[r] = reinterpret_cast<const std::uint8_t*>(w.data) + rowIndex[r] * rowBytes;
  }
  alignas(32) float rowScales[8][kScaleBlock];
  alignas(32) float rowBiases[8][kScaleBlock];
  __m256 sum = _mm256_setzero_ps();
  for (std::int64_t firstGroup = 0; firstGroup < groups; firstGroup += kScaleBlock) {
    const std::int64_t count8 = groups - firstGroup < kScaleBlock ? groups - firstGroup : kScaleBlock;
    const std::int64_t padded = (count8 + 7) / 8 * 8;
    for (int r = 0; r < 8; ++r) {
      loadScales(w.scaleDtype, w.scales, rowIndex[r] * groups + firstGroup, count8, rowScales[r]);
      loadScales(w.scaleDtype, w.biases, rowIndex[r] * groups + firstGroup, count8, rowBiases[r]);
      std::memset(rowScales[r] + count8, 0, static_cast<std::size_t>(padded - count8) * sizeof(float));
      std::memset(rowBiases[r] + count8, 0, static_cast<std::size_t>(padded - count8) * sizeof(float));
    }
    for (std::int64_t tile = 0; tile < count8; tile += 8) {
      // Eight groups' scales and biases of the eight rows, in (group, row) order.
      __m256 scales[8], biases[8];
      for (int r = 0; r < 8; ++r) {
        scales[r] = _mm256_load_ps(rowScales[r] + tile);
        biases[r] = _mm256_load_ps(rowBiases[r] + tile);
      }
      transpose8(scales);
      transpose8(biases);
      const int tileGroups = static_cast<int>(count8 - tile < 8 ? count8 - tile : 8);
      const auto apply = [&](int k, __m256i dots) {
        const std::int64_t group = firstGroup + tile + k;
        sum = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots),
                              _mm256_mul_ps(scales[k], _mm256_set1_ps(x.groupScales[group])), sum);
        sum = _mm256_fmadd_ps(biases[k], _mm256_set1_ps(x.groupSums[group]), sum);
      };
      for (int k = 0; k < tileGroups; ++k) {
        const std::int64_t group = firstGroup + tile + k;
        __m256i acc[8];
        if constexpr (bits == 4 && groupSize == 32) {
          if (k + 1 < tileGroups) {  // two groups in one read of 32 bytes per row
            __m256i xEven, xOdd;
            pairX(x.quantized + group * 32, xEven, xOdd);
            const __m256i nibbles = _mm256_set1_epi8(0x0F);
#pragma GCC unroll 8
            for (int r = 0; r < 8; ++r) {
              const __m256i bytes =
                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + group * 16));
              acc[r] =
                  _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), _mm256_and_si256(bytes, nibbles), xEven);
              acc[r] = _mm256_dpbusd_avx_epi32(acc[r], _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibbles),
                                               xOdd);
            }
            __m256i first, second;
            foldRowHalves(acc, first, second);
            apply(k, first);
            apply(++k, second);
            continue;
          }
        }
        if constexpr (bits == 4) {
          __m256i xEven[groupSize / 64 + 1], xOdd[groupSize / 64 + 1];
          for (int step = 0; step < groupSize / 64; ++step)
            pairX(x.quantized + group * groupSize + step * 64, xEven[step], xOdd[step]);
#pragma GCC unroll 8
          for (int r = 0; r < 8; ++r)
            acc[r] = groupDot4<groupSize>(rows[r] + group * groupBytes, x.quantized + group * groupSize,
                                          xEven, xOdd);
        } else {
#pragma GCC unroll 8
          for (int r = 0; r < 8; ++r)
            acc[r] = groupDot8<groupSize>(rows[r] + group * groupBytes, x.quantized + group * groupSize);
        }
        apply(k, foldRows(acc));
      }
    }
  }
  _mm256_maskstore_ps(y + first, leadingLanes(count), sum);
}

template <int bits, int groupSize>
void affineRows(const WeightMatrix& w, const Activations& x, float* y, std::int64_t begin, std::int64_t end) {
  for (std::int64_t first = begin; first < end; first += 8)
    affineBlock<bits, groupSize>(w, x, first, static_cast<int>(end - first < 8 ? end - first : 8), y);
}

// ---- Many rows of X (prompt fill)
//
// A panel of 32 rows of W is unpacked to one byte per value, laid out for VPDPBUSD as the
// AVX-512 kernels lay it out: per 4 positions of x's rounded order, the 4 bytes of row 0, then
// of row 1, ... of row 31, 128 bytes a step. A tile multiplies sixteen rows of the panel (two
// vectors) with kTileRows rows of X: 12 integer accumulators, the two vectors of W and one of x
// in the 16 registers; the float sums live in memory and are updated once per group.

constexpr std::int64_t kPanel = kMatmulPanelRows;
static_assert(kPanel == 32, "a step of the panel is four vectors of eight rows");
constexpr int kTileRows = 6;

// Eight consecutive rows of W, `rowBytes` apart, into their quarter (32 bytes a step) of a
// packed panel: each block of 32 columns in x's order is 8 words of 4 bytes per row, and the
// panel wants each word of the eight rows side by side: a transpose.
template <int bits>
void packRows8(const std::uint8_t* rows, std::int64_t rowBytes, std::int64_t blocks, std::uint8_t* quarter) {
  const __m128i nibbles = _mm_set1_epi8(0x0F);
  for (std::int64_t block = 0; block < blocks; ++block) {
    __m256 words[8];
    for (int r = 0; r < 8; ++r) {
      if constexpr (bits == 4) {
        const __m128i bytes =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + r * rowBytes + block * 16));
        words[r] = _mm256_castsi256_ps(_mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(bytes, 4), nibbles),
                                                        _mm_and_si128(bytes, nibbles)));
      } else {
        words[r] = _mm256_loadu_ps(reinterpret_cast<const float*>(rows + r * rowBytes + block * 32));
      }
    }
    transpose8(words);
    std::uint8_t* out = quarter + block * 8 * 128;
    for (int step = 0; step < 8; ++step)
      _mm256_store_ps(reinterpret_cast<float*>(out + step * 128), words[step]);
  }
}

// Rows [first, first + rows) of W (rows <= kPanel; missing rows are zero) into `packed` and
// their scales and biases into (groups, kPanel) floats.
template <int bits>
void packPanel(const WeightMatrix& w, std::int64_t first, std::int64_t rows, std::uint8_t* packed,
               float* scales, float* biases) {
  packAffinePanel<bits, 8>(w, first, rows, packed, scales, biases, packRows8<bits>);
}

// acc += the products of the panel's vector `w` (8 rows, 4 unsigned bytes each) with the 4 int8
// values of X in every lane of `x`: VPDPBUSD. Written out: with the intrinsics GCC copied each
// accumulator through another register and the stack around every product.
[[gnu::always_inline]] inline void dotStep(__m256i& acc, __m256i w, __m256i x) {
  asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(w), "x"(x));
}

// y[i][16 * half + j] for `rows` consecutive rows i of X and j < 16 against one packed panel;
// only the lanes `mask0` and `mask1` select are stored. The panel is the same for 4- and 8-bit
// weights.
template <int rows>
void panelTile(const WeightMatrix& w, const std::uint8_t* packed, const float* scales, const float* biases,
               const Activations& x, float* y, int half, __m256i mask0, __m256i mask1) {
  const std::int64_t groups = w.cols / w.groupSize;
  const int groupSize = w.groupSize;
  alignas(32) float sums[rows][2][8];
#pragma GCC unroll 8
  for (int i = 0; i < rows; ++i) {
    _mm256_store_ps(sums[i][0], _mm256_setzero_ps());
    _mm256_store_ps(sums[i][1], _mm256_setzero_ps());
  }
  for (std::int64_t g = 0; g < groups; ++g) {
    __m256i dot[rows][2];
#pragma GCC unroll 8
    for (int i = 0; i < rows; ++i) dot[i][0] = dot[i][1] = _mm256_setzero_si256();
    const std::uint8_t* p = packed + g * groupSize * kPanel + half * 64;
    const std::int64_t col = g * groupSize;
    for (int k = 0; k < groupSize; k += 4, p += 128) {
      const __m256i w0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i w1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 32));
#pragma GCC unroll 8
      for (int i = 0; i < rows; ++i) {
        const __m256i xb = _mm256_set1_epi32(load4(x.quantized + i * w.cols + col + k));
        dotStep(dot[i][0], w0, xb);
        dotStep(dot[i][1], w1, xb);
      }
    }
    const float* s = scales + g * kPanel + half * 16;
    const float* b = biases + g * kPanel + half * 16;
    const __m256 s0 = _mm256_loadu_ps(s), s1 = _mm256_loadu_ps(s + 8);
    const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
#pragma GCC unroll 8
    for (int i = 0; i < rows; ++i) {
      const __m256 xScale = _mm256_set1_ps(x.groupScales[i * groups + g]);
      const __m256 xSum = _mm256_set1_ps(x.groupSums[i * groups + g]);
      __m256 sum0 = _mm256_load_ps(sums[i][0]), sum1 = _mm256_load_ps(sums[i][1]);
      sum0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot[i][0]), _mm256_mul_ps(s0, xScale), sum0);
      sum1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot[i][1]), _mm256_mul_ps(s1, xScale), sum1);
      _mm256_store_ps(sums[i][0], _mm256_fmadd_ps(b0, xSum, sum0));
      _mm256_store_ps(sums[i][1], _mm256_fmadd_ps(b1, xSum, sum1));
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < rows; ++i) {
    _mm256_maskstore_ps(y + i * w.rows + half * 16, mask0, _mm256_load_ps(sums[i][0]));
    _mm256_maskstore_ps(y + i * w.rows + half * 16 + 8, mask1, _mm256_load_ps(sums[i][1]));
  }
}

template <int bits>
void affineMatmulRows(const WeightMatrix& w, const Activations& x, std::int64_t n, float* y,
                      std::int64_t begin, std::int64_t end, std::byte* scratch) {
  const std::int64_t groups = w.cols / w.groupSize;
  auto* packed = reinterpret_cast<std::uint8_t*>(scratch);
  auto* scales = reinterpret_cast<float*>(scratch + w.cols * kPanel);
  float* biases = scales + groups * kPanel;
  for (std::int64_t first = begin; first < end; first += kPanel) {
    const std::int64_t rows = end - first < kPanel ? end - first : kPanel;
    packPanel<bits>(w, first, rows, packed, scales, biases);
    // Both halves of the panel go through each tile of X while its rows are in L1.
    forEachTile<kTileRows>(n, [&](std::int64_t i, auto tileRows) {
      const Activations tile = activationsRow(w, x, i);
      float* tileY = y + i * w.rows + first;
      for (int half = 0; half < 2; ++half) {
        const int valid = static_cast<int>(rows - 16 * half);
        if (valid <= 0) break;
        panelTile<decltype(tileRows)::value>(w, packed, scales, biases, tile, tileY, half,
                                             leadingLanes(valid), leadingLanes(valid - 8));
      }
    });
  }
}

void affineMatvecRows(const WeightMatrix& w, const Activations& x, float* y, std::int64_t begin,
                      std::int64_t end) {
  withAffineLayout(w, [&](auto bits, auto groupSize) {
    affineRows<decltype(bits)::value, decltype(groupSize)::value>(w, x, y, begin, end);
  });
}

}  // namespace

void matvecRowsAvxVnni(const WeightMatrix& w, const Activations& x, float* y, std::int64_t begin,
                       std::int64_t end) {
  if (w.format == WeightFormat::Affine) return affineMatvecRows(w, x, y, begin, end);
  matvecRowsAvx2(w, x, y, begin, end);
}

void matmulRowsAvxVnni(const WeightMatrix& w, const Activations& x, std::int64_t n, float* y,
                       std::int64_t begin, std::int64_t end, std::byte* scratch) {
  if (w.format == WeightFormat::Affine && w.bits == 8)
    return affineMatmulRows<8>(w, x, n, y, begin, end, scratch);
  if (w.format == WeightFormat::Affine) return affineMatmulRows<4>(w, x, n, y, begin, end, scratch);
  matmulRowsByMatvec(matvecRowsAvx2, w, x, n, y, begin, end);
}

}  // namespace mindloom::platform::inference::kernels
