// AVX-512 (F, BW, VL, VNNI) matrix kernels. Built with "-mavx512f;-mavx512bw;-mavx512vl;-mavx512vnni;...":
// holds only its kernels and static functions (see KernelTable.h).

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "platform/inference/kernels/Avx2Helpers.h"
#include "platform/inference/kernels/Avx512Helpers.h"
#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference::kernels {
namespace {

// Scales and biases of this many groups are converted to float at once, on the stack.
constexpr std::int64_t kScaleBlock = 64;

// Sixteen F16 or BF16 elements (unaligned) as floats.
__m512 loadHalf16(const std::byte* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
__m512 loadBfloat16(const std::byte* p) {
  const __m512i wide = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  return _mm512_castsi512_ps(_mm512_slli_epi32(wide, 16));
}

// The 32 four-bit values of 16 packed bytes, in column order, as two vectors of sixteen.
// Byte k holds column 2k in its low nibble and column 2k + 1 in its high nibble.
void unpack4(const std::uint8_t* packed, __m512 out[2]) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed));
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i low = _mm_and_si128(bytes, mask);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), mask);
  out[0] = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_unpacklo_epi8(low, high)));  // columns 0..15
  out[1] = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_unpackhi_epi8(low, high)));  // columns 16..31
}

__m512 unpack8(const std::uint8_t* packed) {
  return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(packed))));
}

// ---- Affine products with one row of X (decoding)
//
// Sixteen rows of W are multiplied at once, row r in lane r of one float vector, and each lane
// does panelTile's arithmetic below in panelTile's order: for each group in turn,
//   sum = fma(float(dot(q, xq)), s * xScale, sum);  sum = fma(b, xSum, sum).
// Decoding a token thus gives the same bits as filling a prompt that contains it (the rounding
// of x to integers would turn any difference into whole steps in the next layer).
// A step reads 64 bytes of each of the rows (128 columns at 4 bits, 64 at 8) and multiplies
// them with int8 x through VPDPBUSD, 4-bit rows split into low and high nibbles, 8-bit rows as
// they are. Either way 128-bit lane k of a row's int32 partial sums holds the products of the
// step's k-th quarter of columns, and the partial sums are then folded into one vector of the
// sixteen rows per group. Integer sums are exact in any order, so the fold pairs lanes however
// is cheapest.
// Scales and biases are read as stored, sixteen groups of sixteen rows at a time, and turned to
// (group, row) order in registers.

constexpr int kBlockRows = 16;
constexpr int kScaleTile = 16;  // groups
// How far ahead of its reads each row is fetched: measured on Zen 5 (one and seven threads),
// 512 beat 256 and 768 and clearly beat 2048 (too many lines in flight for the L1 cache).
constexpr std::int64_t kPrefetchBytes = 512;

// Scales or biases of groups [tile, tile + count) of sixteen rows, as floats in (group, row)
// order. Elements past `count` are not read.
[[gnu::always_inline]] inline void loadScaleTile(Dtype dtype, const std::byte* data,
                                                 const std::int64_t rowIndex[kBlockRows], std::int64_t groups,
                                                 std::int64_t tile, int count,
                                                 float out[kScaleTile][kBlockRows]) {
  const auto mask = static_cast<__mmask16>((1u << count) - 1);
  __m512 v[kBlockRows];
  if (dtype == Dtype::F32) {
#pragma GCC unroll 16
    for (int r = 0; r < kBlockRows; ++r)
      v[r] = _mm512_maskz_loadu_ps(mask, data + (rowIndex[r] * groups + tile) * 4);
  } else if (dtype == Dtype::F16) {
#pragma GCC unroll 16
    for (int r = 0; r < kBlockRows; ++r)
      v[r] = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, data + (rowIndex[r] * groups + tile) * 2));
  } else {
#pragma GCC unroll 16
    for (int r = 0; r < kBlockRows; ++r) {
      const __m256i raw = _mm256_maskz_loadu_epi16(mask, data + (rowIndex[r] * groups + tile) * 2);
      v[r] = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16));
    }
  }
  transpose16(v);
#pragma GCC unroll 16
  for (int g = 0; g < kScaleTile; ++g) _mm512_store_ps(out[g], v[g]);
}

// acc[r] += the products of 64 bytes of row r from byte `offset` with x from its column of
// those bytes. With `tail`, only the bytes and the values of x the masks select are read (x's
// second mask from 64 values on, at 4 bits only); the rest count as zero.
template <int bits, bool tail, typename Rows>
[[gnu::always_inline]] inline void stepDots(const Rows& rows, std::int64_t offset, const std::int8_t* x,
                                            __mmask64 weightMask, __mmask64 xMask0, __mmask64 xMask1,
                                            __m512i acc[kBlockRows]) {
  const auto load = [](__mmask64 mask, const void* p) {
    return tail ? _mm512_maskz_loadu_epi8(mask, p) : _mm512_loadu_si512(p);
  };
  if constexpr (bits == 4) {
    // A row's 64 bytes hold four blocks of 32 columns, one per 128-bit lane, the even columns in
    // the low nibbles; x holds each block's 16 even columns, then its 16 odd ones.
    const __m512i x0 = load(xMask0, x), x1 = load(xMask1, x + 64);
    const __m512i xEven = _mm512_shuffle_i64x2(x0, x1, 0x88);
    const __m512i xOdd = _mm512_shuffle_i64x2(x0, x1, 0xDD);
    const __m512i low = _mm512_set1_epi8(0x0F);
#pragma GCC unroll 16
    for (int r = 0; r < kBlockRows; ++r) {
      const __m512i bytes = load(weightMask, rows.at(r, offset));
      acc[r] = _mm512_dpbusd_epi32(acc[r], _mm512_and_si512(bytes, low), xEven);
      acc[r] = _mm512_dpbusd_epi32(acc[r], _mm512_and_si512(_mm512_srli_epi16(bytes, 4), low), xOdd);
    }
  } else {
    const __m512i xBytes = load(xMask0, x);
#pragma GCC unroll 16
    for (int r = 0; r < kBlockRows; ++r)
      acc[r] = _mm512_dpbusd_epi32(acc[r], load(weightMask, rows.at(r, offset)), xBytes);
  }
}

// Sums each row's 16 partial sums per group, for `groups` groups of equal size in a step:
// dots[k] lane r is row r's dot product over group k of the step.
template <int groups>
[[gnu::always_inline]] inline void foldGroups(const __m512i acc[kBlockRows], __m512i dots[groups]) {
  __m512i s[8];
#pragma GCC unroll 16
  for (int i = 0; i < 8; ++i)
    s[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(acc[2 * i], acc[2 * i + 1]),
                            _mm512_unpackhi_epi32(acc[2 * i], acc[2 * i + 1]));
  // t[m], 128-bit lane k: the sums over lane k of rows 4m .. 4m + 3.
  __m512i t[4];
#pragma GCC unroll 16
  for (int m = 0; m < 4; ++m)
    t[m] = _mm512_add_epi32(_mm512_unpacklo_epi64(s[2 * m], s[2 * m + 1]),
                            _mm512_unpackhi_epi64(s[2 * m], s[2 * m + 1]));
  if constexpr (groups == 4) {  // a group per 128-bit lane: transpose the lanes
    const __m512i p0 = _mm512_shuffle_i32x4(t[0], t[1], 0x44), p1 = _mm512_shuffle_i32x4(t[0], t[1], 0xEE);
    const __m512i p2 = _mm512_shuffle_i32x4(t[2], t[3], 0x44), p3 = _mm512_shuffle_i32x4(t[2], t[3], 0xEE);
    dots[0] = _mm512_shuffle_i32x4(p0, p2, 0x88);
    dots[1] = _mm512_shuffle_i32x4(p0, p2, 0xDD);
    dots[2] = _mm512_shuffle_i32x4(p1, p3, 0x88);
    dots[3] = _mm512_shuffle_i32x4(p1, p3, 0xDD);
  } else {  // lanes 0-1 and 2-3 are one group each
    const __m512i q01 =
        _mm512_add_epi32(_mm512_shuffle_i32x4(t[0], t[1], 0x88), _mm512_shuffle_i32x4(t[0], t[1], 0xDD));
    const __m512i q23 =
        _mm512_add_epi32(_mm512_shuffle_i32x4(t[2], t[3], 0x88), _mm512_shuffle_i32x4(t[2], t[3], 0xDD));
    const __m512i first = _mm512_shuffle_i32x4(q01, q23, 0x88), second = _mm512_shuffle_i32x4(q01, q23, 0xDD);
    if constexpr (groups == 2) {
      dots[0] = first;
      dots[1] = second;
    } else {
      dots[0] = _mm512_add_epi32(first, second);
    }
  }
}

__mmask64 leadingBytes(std::int64_t count) {
  return count >= 64 ? ~__mmask64{0} : count <= 0 ? __mmask64{0} : (__mmask64{1} << count) - 1;
}

// The sixteen rows of a full block: consecutive rows of W, addressed from two base pointers
// and a few multiples of the row length, which fit in registers where sixteen pointers do not.
class ConsecutiveRows {
 public:
  ConsecutiveRows(const std::uint8_t* first, std::int64_t rowBytes)
      : m_low(first),
        m_high(first + 8 * rowBytes),
        m_one(rowBytes),
        m_three(3 * rowBytes),
        m_five(5 * rowBytes),
        m_seven(7 * rowBytes) {}
  [[gnu::always_inline]] const std::uint8_t* at(int r, std::int64_t offset) const {
    const std::uint8_t* base = (r < 8 ? m_low : m_high) + offset;
    switch (r % 8) {
      case 0:
        return base;
      case 1:
        return base + m_one;
      case 2:
        return base + 2 * m_one;
      case 3:
        return base + m_three;
      case 4:
        return base + 4 * m_one;
      case 5:
        return base + m_five;
      case 6:
        return base + 2 * m_three;
      default:
        return base + m_seven;
    }
  }

 private:
  const std::uint8_t* m_low;
  const std::uint8_t* m_high;
  std::int64_t m_one, m_three, m_five, m_seven;
};

// The rows of a block cut short at the end of a range: those past `count` repeat the last one
// (read from cache), so the block keeps its full-width code; their results are not stored.
class RepeatedRows {
 public:
  RepeatedRows(const std::uint8_t* first, std::int64_t rowBytes, int count) {
    for (int r = 0; r < kBlockRows; ++r) m_rows[r] = first + (r < count ? r : count - 1) * rowBytes;
  }
  const std::uint8_t* at(int r, std::int64_t offset) const { return m_rows[r] + offset; }

 private:
  const std::uint8_t* m_rows[kBlockRows];
};

// y[first + r] for r < count <= 16.
template <int bits, int groupSize, typename Rows>
void affineBlock(const WeightMatrix& w, const Activations& x, std::int64_t first, int count, float* y) {
  constexpr int stepColumns = 512 / bits;  // 64 bytes of a row
  constexpr int groupsPerStep = stepColumns > groupSize ? stepColumns / groupSize : 1;
  constexpr int stepsPerGroup = groupSize > stepColumns ? groupSize / stepColumns : 1;
  static_assert(kScaleTile % groupsPerStep == 0, "a step's groups lie in one tile");
  const std::int64_t groups = w.cols / groupSize;
  const std::int64_t rowBytes = w.cols * bits / 8;
  std::int64_t rowIndex[kBlockRows];
  for (int r = 0; r < kBlockRows; ++r) rowIndex[r] = first + (r < count ? r : count - 1);
  const auto* firstRow = reinterpret_cast<const std::uint8_t*>(w.data) + first * rowBytes;
  const Rows rows = [&] {
    if constexpr (std::is_same_v<Rows, ConsecutiveRows>)
      return ConsecutiveRows(firstRow, rowBytes);
    else
      return RepeatedRows(firstRow, rowBytes, count);
  }();
  // The next block's scales and biases, which lie one after another in each tensor: without
  // this, every tile of them would wait on memory.
  const std::int64_t scaleBytes = w.scaleDtype == Dtype::F32 ? 4 : 2;
  const std::int64_t blockScaleBytes = kBlockRows * groups * scaleBytes;
  for (const std::byte* tensor : {w.scales, w.biases}) {
    const std::byte* next = tensor + (first + kBlockRows) * groups * scaleBytes;
    for (std::int64_t offset = 0; offset < blockScaleBytes; offset += 64)
      _mm_prefetch(reinterpret_cast<const char*>(next + offset), _MM_HINT_T0);
  }
  alignas(64) float scales[kScaleTile][kBlockRows];
  alignas(64) float biases[kScaleTile][kBlockRows];
  __m512 sum = _mm512_setzero_ps();
  for (std::int64_t tile = 0; tile < groups; tile += kScaleTile) {
    const int tileGroups = static_cast<int>(groups - tile < kScaleTile ? groups - tile : kScaleTile);
    loadScaleTile(w.scaleDtype, w.scales, rowIndex, groups, tile, tileGroups, scales);
    loadScaleTile(w.scaleDtype, w.biases, rowIndex, groups, tile, tileGroups, biases);
    for (int g = 0; g < tileGroups; g += groupsPerStep) {
      const std::int64_t group = tile + g;
      __m512i acc[kBlockRows];
#pragma GCC unroll 16
      for (__m512i& a : acc) a = _mm512_setzero_si512();
#pragma GCC unroll 16
      for (int step = 0; step < stepsPerGroup; ++step) {
        const std::int64_t col = group * groupSize + step * stepColumns;
        const std::int8_t* xq = x.quantized + col;
        if (w.cols - col >= stepColumns) {
          // Sixteen rows are too many streams for the hardware prefetcher: fetch what this row
          // reads kPrefetchBytes later, past its end in the same row of a following block.
          std::int64_t ahead = col * bits / 8 + kPrefetchBytes;
          if (ahead >= rowBytes) ahead += ahead / rowBytes * (kBlockRows - 1) * rowBytes;
#pragma GCC unroll 16
          for (int r = 0; r < kBlockRows; ++r)
            _mm_prefetch(reinterpret_cast<const char*>(rows.at(r, ahead)), _MM_HINT_T0);
          stepDots<bits, false>(rows, col * bits / 8, xq, 0, 0, 0, acc);
        } else {  // the row ends within this step
          const std::int64_t left = w.cols - col;
          stepDots<bits, true>(rows, col * bits / 8, xq, leadingBytes(left * bits / 8), leadingBytes(left),
                               leadingBytes(left - 64), acc);
        }
      }
      __m512i dots[groupsPerStep];
      foldGroups<groupsPerStep>(acc, dots);
#pragma GCC unroll 16
      for (int k = 0; k < groupsPerStep; ++k) {
        if (g + k == tileGroups) break;  // past the last group of the row
        const __m512 xScale = _mm512_set1_ps(x.groupScales[group + k]);
        const __m512 xSum = _mm512_set1_ps(x.groupSums[group + k]);
        sum = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dots[k]),
                              _mm512_mul_ps(_mm512_load_ps(scales[g + k]), xScale), sum);
        sum = _mm512_fmadd_ps(_mm512_load_ps(biases[g + k]), xSum, sum);
      }
    }
  }
  _mm512_mask_storeu_ps(y + first, static_cast<__mmask16>((1u << count) - 1), sum);
}

template <int bits, int groupSize>
void affineRows(const WeightMatrix& w, const Activations& x, float* y, std::int64_t begin, std::int64_t end) {
  // Each block fetches the next one's bytes ahead of use; the first one of a range is fetched
  // here, all its rows at once, rather than waited for a few lines at a time.
  const std::int64_t rowBytes = w.cols * bits / 8;
  const std::int64_t groups = w.cols / groupSize;
  const std::int64_t scaleBytes = w.scaleDtype == Dtype::F32 ? 4 : 2;
  const std::int64_t firstRows = end - begin < kBlockRows ? end - begin : kBlockRows;
  const auto* rowStart = reinterpret_cast<const char*>(w.data) + begin * rowBytes;
  for (std::int64_t r = 0; r < firstRows; ++r)
    for (std::int64_t offset = 0; offset < rowBytes && offset < kPrefetchBytes; offset += 64)
      _mm_prefetch(rowStart + r * rowBytes + offset, _MM_HINT_T0);
  for (const std::byte* tensor : {w.scales, w.biases})
    for (std::int64_t offset = 0; offset < firstRows * groups * scaleBytes; offset += 64)
      _mm_prefetch(reinterpret_cast<const char*>(tensor + begin * groups * scaleBytes + offset), _MM_HINT_T0);
  std::int64_t first = begin;
  for (; first + kBlockRows <= end; first += kBlockRows)
    affineBlock<bits, groupSize, ConsecutiveRows>(w, x, first, kBlockRows, y);
  if (first < end) affineBlock<bits, groupSize, RepeatedRows>(w, x, first, static_cast<int>(end - first), y);
}

void affineMatvecRows(const WeightMatrix& w, const Activations& x, float* y, std::int64_t begin,
                      std::int64_t end) {
  withAffineLayout(w, [&](auto bits, auto groupSize) {
    affineRows<decltype(bits)::value, decltype(groupSize)::value>(w, x, y, begin, end);
  });
}

template <WeightFormat format>
__m512 load16(const std::byte* row, std::int64_t col) {
  if constexpr (format == WeightFormat::F32)
    return _mm512_loadu_ps(reinterpret_cast<const float*>(row) + col);
  if constexpr (format == WeightFormat::F16) return loadHalf16(row + col * 2);
  if constexpr (format == WeightFormat::BF16) return loadBfloat16(row + col * 2);
  return _mm512_setzero_ps();
}

template <WeightFormat format>
float load1(const std::byte* row, std::int64_t col) {
  if constexpr (format == WeightFormat::F32) return floatAt(row + col * 4);
  if constexpr (format == WeightFormat::F16) return halfToFloat(row + col * 2);
  return bfloatToFloat(row + col * 2);
}

template <WeightFormat format>
float floatRow(const std::byte* row, const float* x, std::int64_t cols) {
  __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
  std::int64_t col = 0;
  for (; col + 64 <= cols; col += 64)
    for (int k = 0; k < 4; ++k)
      acc[k] = _mm512_fmadd_ps(load16<format>(row, col + 16 * k), _mm512_loadu_ps(x + col + 16 * k), acc[k]);
  for (; col + 16 <= cols; col += 16)
    acc[0] = _mm512_fmadd_ps(load16<format>(row, col), _mm512_loadu_ps(x + col), acc[0]);
  float sum =
      _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), _mm512_add_ps(acc[2], acc[3])));
  for (; col < cols; ++col) sum += load1<format>(row, col) * x[col];
  return sum;
}

template <WeightFormat format>
void floatRows(const WeightMatrix& w, const float* x, float* y, std::int64_t begin, std::int64_t end) {
  const std::int64_t rowBytes = w.cols * (format == WeightFormat::F32 ? 4 : 2);
  for (std::int64_t row = begin; row < end; ++row)
    y[row] = floatRow<format>(w.data + row * rowBytes, x, w.cols);
}

// ---- BF16 products with one row of X (decoding)
//
// A BF16 value is the upper half of a float, so 64 bytes of a row widen in two instructions: each
// 32-bit lane shifted left by 16 is the row's even column of that lane as a float, the lane with
// its low half cleared the odd one. x is split likewise into its even and odd columns once per 32
// columns and shared by kBfloatRows rows, each with two sums (even and odd columns).
constexpr int kBfloatRows = 8;
// Measured on Zen 5 (one thread, weights from memory): eight rows fetched 1024 bytes ahead read
// about a quarter faster than four rows or than no fetching ahead.
constexpr std::int64_t kBfloatPrefetchBytes = 1024;

// y[first + r] for r < rows.
template <int rows>
void bfloatBlock(const WeightMatrix& w, const float* x, std::int64_t first, float* y) {
  const std::int64_t cols = w.cols;
  const auto* data = reinterpret_cast<const std::uint16_t*>(w.data) + first * cols;
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odds = _mm512_add_epi32(evens, _mm512_set1_epi32(1));
  const __m512i high = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
  __m512 acc[rows][2];
#pragma GCC unroll 8
  for (int r = 0; r < rows; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
  const auto step = [&](std::int64_t col, __m512 x0, __m512 x1, auto loadRow) {
    const __m512 xEven = _mm512_permutex2var_ps(x0, evens, x1);
    const __m512 xOdd = _mm512_permutex2var_ps(x0, odds, x1);
#pragma GCC unroll 8
    for (int r = 0; r < rows; ++r) {
      const __m512i values = loadRow(data + r * cols + col);
      acc[r][0] = _mm512_fmadd_ps(_mm512_castsi512_ps(_mm512_slli_epi32(values, 16)), xEven, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(_mm512_castsi512_ps(_mm512_and_si512(values, high)), xOdd, acc[r][1]);
    }
  };
  std::int64_t col = 0;
  for (; col + 32 <= cols; col += 32) {
    // Eight rows are more streams than the hardware prefetcher follows at full speed: fetch what
    // each row reads kBfloatPrefetchBytes later, past its end in the same row of the next block.
    std::int64_t ahead = col + kBfloatPrefetchBytes / 2;
    if (ahead >= cols) ahead += ahead / cols * (rows - 1) * cols;
#pragma GCC unroll 8
    for (int r = 0; r < rows; ++r)
      _mm_prefetch(reinterpret_cast<const char*>(data + r * cols + ahead), _MM_HINT_T0);
    step(col, _mm512_loadu_ps(x + col), _mm512_loadu_ps(x + col + 16),
         [](const std::uint16_t* p) { return _mm512_loadu_si512(p); });
  }
  if (col < cols) {  // the last columns, fewer than 32: the rest read as zeros
    const std::int64_t left = cols - col;
    const auto rowMask = static_cast<__mmask32>((std::uint64_t{1} << left) - 1);
    const auto mask0 = static_cast<__mmask16>(left >= 16 ? 0xFFFF : (1u << left) - 1);
    const auto mask1 = static_cast<__mmask16>(left <= 16 ? 0 : (1u << (left - 16)) - 1);
    step(col, _mm512_maskz_loadu_ps(mask0, x + col), _mm512_maskz_loadu_ps(mask1, x + col + 16),
         [rowMask](const std::uint16_t* p) { return _mm512_maskz_loadu_epi16(rowMask, p); });
  }
#pragma GCC unroll 8
  for (int r = 0; r < rows; ++r) y[first + r] = _mm512_reduce_add_ps(_mm512_add_ps(acc[r][0], acc[r][1]));
}

// bfloatBlock for the last `count` rows of a range, fewer than a full block.
template <int rows = kBfloatRows - 1>
void bfloatTail(int count, const WeightMatrix& w, const float* x, std::int64_t first, float* y) {
  if constexpr (rows > 0) {
    if (count == rows) return bfloatBlock<rows>(w, x, first, y);
    bfloatTail<rows - 1>(count, w, x, first, y);
  }
}

void bfloatRows(const WeightMatrix& w, const float* x, float* y, std::int64_t begin, std::int64_t end) {
  std::int64_t first = begin;
  for (; first + kBfloatRows <= end; first += kBfloatRows) bfloatBlock<kBfloatRows>(w, x, first, y);
  bfloatTail(static_cast<int>(end - first), w, x, first, y);
}

template <WeightFormat format>
void dequantizeFloatRows(const WeightMatrix& w, std::int64_t begin, std::int64_t end, float* out) {
  const std::int64_t rowBytes = w.cols * (format == WeightFormat::F32 ? 4 : 2);
  for (std::int64_t row = begin; row < end; ++row, out += w.cols) {
    const std::byte* data = w.data + row * rowBytes;
    std::int64_t col = 0;
    for (; col + 16 <= w.cols; col += 16) _mm512_storeu_ps(out + col, load16<format>(data, col));
    for (; col < w.cols; ++col) out[col] = load1<format>(data, col);
  }
}

void dequantizeAffineRows(const WeightMatrix& w, std::int64_t begin, std::int64_t end, float* out) {
  const std::int64_t groups = w.cols / w.groupSize;
  const std::int64_t groupBytes = w.groupSize * w.bits / 8;
  float scales[kScaleBlock];
  float biases[kScaleBlock];
  for (std::int64_t row = begin; row < end; ++row) {
    const auto* words = reinterpret_cast<const std::uint8_t*>(w.data) + row * groups * groupBytes;
    for (std::int64_t first = 0; first < groups; first += kScaleBlock) {
      const std::int64_t count = groups - first < kScaleBlock ? groups - first : kScaleBlock;
      loadScales(w.scaleDtype, w.scales, row * groups + first, count, scales);
      loadScales(w.scaleDtype, w.biases, row * groups + first, count, biases);
      for (std::int64_t g = 0; g < count; ++g) {
        const __m512 scale = _mm512_set1_ps(scales[g]);
        const __m512 bias = _mm512_set1_ps(biases[g]);
        const std::uint8_t* q = words + (first + g) * groupBytes;
        if (w.bits == 4) {
          for (int col = 0; col < w.groupSize; col += 32, q += 16, out += 32) {
            __m512 values[2];
            unpack4(q, values);
            _mm512_storeu_ps(out, _mm512_fmadd_ps(values[0], scale, bias));
            _mm512_storeu_ps(out + 16, _mm512_fmadd_ps(values[1], scale, bias));
          }
        } else {
          for (int col = 0; col < w.groupSize; col += 16, q += 16, out += 16)
            _mm512_storeu_ps(out, _mm512_fmadd_ps(unpack8(q), scale, bias));
        }
      }
    }
  }
}

// ---- Affine products with many rows of X (prompt fill)
//
// A panel of 32 rows of W is unpacked to one byte per value, in the layout VPDPBUSD wants:
// for every 4 consecutive positions of x's quantized order, the 4 bytes of row 0, then of
// row 1, ... of row 15 (one vector), then the same for rows 16..31. One broadcast of 4 bytes
// of a row of X then multiplies 32 rows of W at once, and the panel, unpacked once, serves
// every row of X from cache. 8-bit weights need no unpacking, only the transpose: x is in column
// order there, so each 4 bytes of a row are already 4 consecutive positions.

constexpr std::int64_t kPanel = kMatmulPanelRows;
static_assert(kPanel == 32, "the tile below holds two vectors of sixteen rows");
// Rows of X one tile multiplies at once: their 6 x 2 integer sums of a group and 6 x 2 float sums
// over the groups so far, the panel's two vectors and a broadcast of X fit the 32 vector
// registers. Twelve rows, with the float sums on the stack, read each vector of the panel half
// as often but ran 8-13% slower on Zen 5: the scaling at the end of each group (a quarter of the
// time at 64 columns a group) then loads and stores every sum. The loops over a tile's rows are
// unrolled (GCC's -O2 does not unroll them on its own), or the sums live on the stack.
constexpr int kTileRows = 6;

// Sixteen consecutive rows of 4-bit W, `rowBytes` apart, into their half of a packed panel. The 16
// bytes of a block of 32 columns hold the block's quads 0-3 in their low nibbles and 4-7 in their
// high ones, and the panel wants each quad's 4 bytes of the 16 rows side by side: a transpose
// of 32-bit words. Lane l of z[k] holds row k + 4l, so that the two unpack steps leave the rows
// in order. Copying 4 bytes at a time took several times as long.
void packFourBitRows16(const std::uint8_t* rows, std::int64_t rowBytes, std::int64_t blocks,
                       std::uint8_t* half) {
  const __m512i nibbles = _mm512_set1_epi8(0x0F);
  for (std::int64_t block = 0; block < blocks; ++block) {
    const std::uint8_t* at = rows + block * 16;
    const auto load = [&](int row) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + row * rowBytes));
    };
    __m512i z[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      z[k] = _mm512_castsi128_si512(load(k));
      z[k] = _mm512_inserti32x4(z[k], load(k + 4), 1);
      z[k] = _mm512_inserti32x4(z[k], load(k + 8), 2);
      z[k] = _mm512_inserti32x4(z[k], load(k + 12), 3);
    }
    const __m512i low01 = _mm512_unpacklo_epi32(z[0], z[1]), high01 = _mm512_unpackhi_epi32(z[0], z[1]);
    const __m512i low23 = _mm512_unpacklo_epi32(z[2], z[3]), high23 = _mm512_unpackhi_epi32(z[2], z[3]);
    const __m512i words[4] = {_mm512_unpacklo_epi64(low01, low23), _mm512_unpackhi_epi64(low01, low23),
                              _mm512_unpacklo_epi64(high01, high23), _mm512_unpackhi_epi64(high01, high23)};
    std::uint8_t* out = half + block * 8 * 2 * 64;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      _mm512_store_si512(out + j * 2 * 64, _mm512_and_si512(words[j], nibbles));
      _mm512_store_si512(out + (j + 4) * 2 * 64, _mm512_and_si512(_mm512_srli_epi16(words[j], 4), nibbles));
    }
  }
}

// Sixteen consecutive rows of 8-bit W, `rowBytes` apart, into their half of a packed panel. Two
// blocks of 32 columns are sixteen 32-bit words of 4 columns per row, and the panel wants each
// word of the 16 rows side by side: a transpose of 32-bit words. A last lone block reads as the
// first of a pair whose second is zeros, and only its own 8 words are stored.
void packEightBitRows16(const std::uint8_t* rows, std::int64_t rowBytes, std::int64_t blocks,
                        std::uint8_t* half) {
  for (std::int64_t block = 0; block < blocks; block += 2) {
    const bool pair = block + 1 < blocks;
    __m512 words[16];
#pragma GCC unroll 16
    for (int r = 0; r < 16; ++r) {
      const std::uint8_t* at = rows + r * rowBytes + block * 32;
      words[r] = _mm512_castsi512_ps(
          pair ? _mm512_loadu_si512(at)
               : _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))));
    }
    transpose16(words);
    std::uint8_t* out = half + block * 8 * 2 * 64;
    const int stored = pair ? 16 : 8;
#pragma GCC unroll 16
    for (int word = 0; word < 16; ++word)
      if (word < stored) _mm512_store_ps(out + word * 2 * 64, words[word]);
  }
}

// Unpacks rows [first, first + rows) of W (rows <= kPanel; missing rows are zero) into `packed`
// (cols * kPanel bytes) and their scales and biases into (groups, kPanel) floats; whole halves of
// panels are transposed sixteen rows at a time.
template <int bits>
void packPanel(const WeightMatrix& w, std::int64_t first, std::int64_t rows, std::uint8_t* packed,
               float* scales, float* biases) {
  if constexpr (bits == 4)
    packAffinePanel<bits, 16>(w, first, rows, packed, scales, biases, packFourBitRows16);
  else
    packAffinePanel<bits, 16>(w, first, rows, packed, scales, biases, packEightBitRows16);
}

// acc += the products of the panel's vector `w` (16 rows, 4 unsigned bytes each) with the 4 int8
// values of X in every lane of `x`: VPDPBUSD. Written out: with the intrinsics GCC copied each
// accumulator to another register and back around every product, and the tile ran at half speed.
[[gnu::always_inline]] inline void dotStep(__m512i& acc, __m512i w, __m512i x) {
  asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(w), "v"(x));
}

// y[i][0..32) for `rows` consecutive rows i of X against one packed panel, using
//   dot(W[row], X[i]) = sum over groups of s * sx * dot(q, xq) + b * sum(x).
// Both the integer sums of a group and the float sums over the groups stay in registers. The
// panel is the same for 4- and 8-bit weights, one byte a value in x's order.
template <int groupSize, int rows>
[[gnu::noinline]] void panelTile(const WeightMatrix& w, const std::uint8_t* packed, const float* scales,
                                 const float* biases, const Activations& x, float* y, __mmask16 mask0,
                                 __mmask16 mask1) {
  const std::int64_t groups = w.cols / groupSize;
  const ConsecutiveRows xRows(reinterpret_cast<const std::uint8_t*>(x.quantized), w.cols);
  __m512 sums[rows][2];
#pragma GCC unroll 16
  for (int i = 0; i < rows; ++i) sums[i][0] = sums[i][1] = _mm512_setzero_ps();
  for (std::int64_t g = 0; g < groups; ++g) {
    __m512i dot[rows][2];
#pragma GCC unroll 16
    for (int i = 0; i < rows; ++i) dot[i][0] = dot[i][1] = _mm512_setzero_si512();
    const std::uint8_t* p = packed + g * groupSize * kPanel;
#pragma GCC unroll 1
    for (int k = 0; k < groupSize; k += 4, p += 2 * 64) {
      const __m512i w0 = _mm512_load_si512(p);
      const __m512i w1 = _mm512_load_si512(p + 64);
      const std::int64_t offset = g * groupSize + k;
#pragma GCC unroll 16
      for (int i = 0; i < rows; ++i) {
        std::int32_t word;
        std::memcpy(&word, xRows.at(i, offset), 4);
        const __m512i xb = _mm512_set1_epi32(word);
        dotStep(dot[i][0], w0, xb);
        dotStep(dot[i][1], w1, xb);
      }
    }
    const __m512 s0 = _mm512_loadu_ps(scales + g * kPanel), s1 = _mm512_loadu_ps(scales + g * kPanel + 16);
    const __m512 b0 = _mm512_loadu_ps(biases + g * kPanel), b1 = _mm512_loadu_ps(biases + g * kPanel + 16);
#pragma GCC unroll 16
    for (int i = 0; i < rows; ++i) {
      const __m512 xScale = _mm512_set1_ps(x.groupScales[i * groups + g]);
      const __m512 xSum = _mm512_set1_ps(x.groupSums[i * groups + g]);
      const __m512 sum0 =
          _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot[i][0]), _mm512_mul_ps(s0, xScale), sums[i][0]);
      const __m512 sum1 =
          _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot[i][1]), _mm512_mul_ps(s1, xScale), sums[i][1]);
      sums[i][0] = _mm512_fmadd_ps(b0, xSum, sum0);
      sums[i][1] = _mm512_fmadd_ps(b1, xSum, sum1);
    }
  }
#pragma GCC unroll 16
  for (int i = 0; i < rows; ++i) {
    _mm512_mask_storeu_ps(y + i * w.rows, mask0, sums[i][0]);
    _mm512_mask_storeu_ps(y + i * w.rows + 16, mask1, sums[i][1]);
  }
}

// The bytes of rows [first, end) of affine W, values, scales and biases: contiguous ranges.
class WeightRows {
 public:
  WeightRows(const WeightMatrix& w, std::int64_t first, std::int64_t end) {
    if (first >= end) return;
    const std::int64_t scaleBytes = w.cols / w.groupSize * (w.scaleDtype == Dtype::F32 ? 4 : 2);
    const std::int64_t rowBytes = w.cols * w.bits / 8;
    m_ranges[0] = {reinterpret_cast<const char*>(w.data) + first * rowBytes, (end - first) * rowBytes};
    m_ranges[1] = {reinterpret_cast<const char*>(w.scales) + first * scaleBytes, (end - first) * scaleBytes};
    m_ranges[2] = {reinterpret_cast<const char*>(w.biases) + first * scaleBytes, (end - first) * scaleBytes};
  }

  // Fetches the part [from, to) of `parts` of each range into L2 (prefetches never fault).
  void fetch(std::int64_t from, std::int64_t to, std::int64_t parts) const {
    for (const Range& range : m_ranges) {
      if (!range.data) continue;
      const std::int64_t lines = (range.bytes + 63) / 64;
      for (std::int64_t line = lines * from / parts; line < lines * to / parts; ++line)
        _mm_prefetch(range.data + line * 64, _MM_HINT_T1);
    }
  }

 private:
  struct Range {
    const char* data = nullptr;
    std::int64_t bytes = 0;
  };
  Range m_ranges[3];
};

template <int bits, int groupSize>
void affineMatmulRows(const WeightMatrix& w, const Activations& x, std::int64_t n, float* y,
                      std::int64_t begin, std::int64_t end, std::byte* scratch) {
  const std::int64_t groups = w.cols / w.groupSize;
  const std::int64_t valuesBytes = w.cols * kPanel;
  const std::int64_t panelBytes = matmulPanelBytes(w);
  const std::int64_t blockRows = matmulBlockPanels(w) * kPanel;
  struct Panel {
    const std::uint8_t* packed;
    const float* scales;
    const float* biases;
    __mmask16 mask0, mask1;
  };
  Panel panels[kMatmulMaxBlockPanels];
  for (std::int64_t blockFirst = begin; blockFirst < end; blockFirst += blockRows) {
    const std::int64_t blockEnd = std::min(end, blockFirst + blockRows);
    int count = 0;
    for (std::int64_t first = blockFirst; first < blockEnd; first += kPanel, ++count) {
      const std::int64_t rows = std::min(kPanel, blockEnd - first);
      auto* packed = reinterpret_cast<std::uint8_t*>(scratch + count * panelBytes);
      auto* scales = reinterpret_cast<float*>(scratch + count * panelBytes + valuesBytes);
      float* biases = scales + groups * kPanel;
      packPanel<bits>(w, first, rows, packed, scales, biases);
      panels[count] = {packed, scales, biases, static_cast<__mmask16>(rows >= 16 ? 0xFFFF : (1u << rows) - 1),
                       static_cast<__mmask16>(rows >= 32   ? 0xFFFF
                                              : rows <= 16 ? 0
                                                           : (1u << (rows - 16)) - 1)};
    }
    // While the tiles run, the weights of the next block are fetched into L2, a share with each
    // tile, so that packing it does not wait for memory: the block after this call's last one is
    // the next a thread mostly claims, as it works through a contiguous share of the panels.
    const WeightRows next(w, blockEnd, std::min(w.rows, blockEnd + blockRows));
    // Each tile of X goes through every panel of the block while its rows are in L1, and the
    // block's panels stay in L2, so X is read from farther away once per block, not per panel.
    forEachTile<kTileRows>(n, [&](std::int64_t i, auto tileRows) {
      next.fetch(i, i + decltype(tileRows)::value, n);
      const Activations tile = activationsRow(w, x, i);
      for (int k = 0; k < count; ++k)
        panelTile<groupSize, decltype(tileRows)::value>(
            w, panels[k].packed, panels[k].scales, panels[k].biases, tile,
            y + i * w.rows + blockFirst + k * kPanel, panels[k].mask0, panels[k].mask1);
    });
  }
}

}  // namespace

// prepareActivations with the same rounding (x * (largest integer / max|x|), to nearest even);
// only the group sums are added in another order.
void prepareActivationsAvx512(const WeightMatrix& w, const float* x, float* groupSums, float* groupScales,
                              std::int8_t* quantized) {
  const std::int64_t groups = w.cols / w.groupSize;
  // For 4 bits, each block of 32 columns is stored as its even columns, then its odd ones; for
  // 8 bits in column order. Indices into two vectors of 16.
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odds = _mm512_add_epi32(evens, _mm512_set1_epi32(1));
  for (std::int64_t group = 0; group < groups; ++group) {
    const float* values = x + group * w.groupSize;
    __m512 sum = _mm512_setzero_ps(), largest = _mm512_setzero_ps();
    for (int col = 0; col < w.groupSize; col += 16) {
      const __m512 v = _mm512_loadu_ps(values + col);
      sum = _mm512_add_ps(sum, v);
      largest = _mm512_max_ps(largest, _mm512_abs_ps(v));
    }
    const float top = _mm512_reduce_max_ps(largest);
    groupSums[group] = _mm512_reduce_add_ps(sum);
    groupScales[group] = top / kInt8Largest;
    const __m512 inverse = _mm512_set1_ps(quantizationStep(top, kInt8Largest));
    for (int col = 0; col < w.groupSize; col += 32) {
      __m512 first = _mm512_mul_ps(_mm512_loadu_ps(values + col), inverse);
      __m512 second = _mm512_mul_ps(_mm512_loadu_ps(values + col + 16), inverse);
      if (w.bits == 4) {
        const __m512 even = _mm512_permutex2var_ps(first, evens, second);
        second = _mm512_permutex2var_ps(first, odds, second);
        first = even;
      }
      std::int8_t* out = quantized + group * w.groupSize + col;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_cvtsepi32_epi8(_mm512_cvtps_epi32(first)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                       _mm512_cvtsepi32_epi8(_mm512_cvtps_epi32(second)));
    }
  }
}

void matmulRowsAvx512(const WeightMatrix& w, const Activations& x, std::int64_t n, float* y,
                      std::int64_t begin, std::int64_t end, std::byte* scratch) {
  if (w.format == WeightFormat::Affine) {
    return withAffineLayout(w, [&](auto bits, auto groupSize) {
      affineMatmulRows<decltype(bits)::value, decltype(groupSize)::value>(w, x, n, y, begin, end, scratch);
    });
  }
  matmulRowsByMatvec(matvecRowsAvx512, w, x, n, y, begin, end);
}

void matvecRowsAvx512(const WeightMatrix& w, const Activations& x, float* y, std::int64_t begin,
                      std::int64_t end) {
  switch (w.format) {
    case WeightFormat::F32:
      return floatRows<WeightFormat::F32>(w, x.x, y, begin, end);
    case WeightFormat::F16:
      return floatRows<WeightFormat::F16>(w, x.x, y, begin, end);
    case WeightFormat::BF16:
      return bfloatRows(w, x.x, y, begin, end);
    case WeightFormat::Affine:
      return affineMatvecRows(w, x, y, begin, end);
  }
}

void dequantizeRowsAvx512(const WeightMatrix& w, std::int64_t begin, std::int64_t end, float* out) {
  switch (w.format) {
    case WeightFormat::F32:
      return dequantizeFloatRows<WeightFormat::F32>(w, begin, end, out);
    case WeightFormat::F16:
      return dequantizeFloatRows<WeightFormat::F16>(w, begin, end, out);
    case WeightFormat::BF16:
      return dequantizeFloatRows<WeightFormat::BF16>(w, begin, end, out);
    case WeightFormat::Affine:
      return dequantizeAffineRows(w, begin, end, out);
  }
}

}  // namespace mindloom::platform::inference::kernels
