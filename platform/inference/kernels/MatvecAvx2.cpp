// AVX2 + FMA + F16C matrix kernels. Built with "-mavx2;-mfma;-mf16c": holds only its kernels and
// static functions (see KernelTable.h).

#include <immintrin.h>

#include <cstring>

#include "platform/inference/kernels/Avx2Helpers.h"
#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference::kernels {
namespace {

// Scales and biases of this many groups are converted to float at once, on the stack.
constexpr std::int64_t kScaleBlock = 64;

// The 32 four-bit values of 16 packed bytes, in column order, as four vectors of eight.
// Byte k holds column 2k in its low nibble and column 2k + 1 in its high nibble.
void unpack4(const std::uint8_t* packed, __m256 out[4]) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed));
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i low = _mm_and_si128(bytes, mask);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), mask);
  const __m128i first = _mm_unpacklo_epi8(low, high);   // columns 0..15
  const __m128i second = _mm_unpackhi_epi8(low, high);  // columns 16..31
  out[0] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(first));
  out[1] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(first, 8)));
  out[2] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(second));
  out[3] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(second, 8)));
}

__m256 unpack8(const std::uint8_t* packed) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(packed))));
}

// dot(q, x) over one group of 4-bit weights, with x quantized to int8, as eight int32 partial sums.
__m256i groupDot4(const std::uint8_t* q, const std::int8_t* x, int groupSize) {
  // A pair of products is at most 2 * 15 * 127 and a group has at most four blocks of 32,
  // so the int16 sums stay below 32767 until they are widened once per group.
  const __m256i ones = _mm256_set1_epi16(1);
  const __m128i mask = _mm_set1_epi8(0x0F);
  __m256i pairs = _mm256_setzero_si256();
  for (int col = 0; col < groupSize; col += 32, q += 16, x += 32) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Low nibbles are the block's even columns, high nibbles its odd ones: x is stored so.
    const __m256i values =
        _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(bytes, 4), mask), _mm_and_si128(bytes, mask));
    pairs = _mm256_add_epi16(
        pairs, _mm256_maddubs_epi16(values, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x))));
  }
  return _mm256_madd_epi16(pairs, ones);
}

// dot(q, x) over one group of 8-bit weights, with x quantized to int8, as eight int32 partial
// sums. Both are widened to int16 first: VPMADDUBSW would saturate a pair of 255 * 127.
__m256i groupDot8(const std::uint8_t* q, const std::int8_t* x, int groupSize) {
  __m256i acc = _mm256_setzero_si256();
  for (int col = 0; col < groupSize; col += 16, q += 16, x += 16) {
    const __m256i weights = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    const __m256i values = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(weights, values));
  }
  return acc;
}

float affineRow(const WeightMatrix& w, std::int64_t row, const Activations& x) {
  const std::int64_t groups = w.cols / w.groupSize;
  const std::int64_t groupBytes = w.groupSize * w.bits / 8;
  const auto* words = reinterpret_cast<const std::uint8_t*>(w.data) + row * groups * groupBytes;
  __m256 rowAcc = _mm256_setzero_ps();
  float biasSum = 0.0f;
  float scales[kScaleBlock];
  float biases[kScaleBlock];
  for (std::int64_t first = 0; first < groups; first += kScaleBlock) {
    const std::int64_t count = groups - first < kScaleBlock ? groups - first : kScaleBlock;
    loadScales(w.scaleDtype, w.scales, row * groups + first, count, scales);
    loadScales(w.scaleDtype, w.biases, row * groups + first, count, biases);
    for (std::int64_t g = 0; g < count; ++g) {
      const std::int64_t group = first + g;
      const std::uint8_t* q = words + group * groupBytes;
      const __m256i dot = w.bits == 4 ? groupDot4(q, x.quantized + group * w.groupSize, w.groupSize)
                                      : groupDot8(q, x.quantized + group * w.groupSize, w.groupSize);
      rowAcc =
          _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), _mm256_set1_ps(scales[g] * x.groupScales[group]), rowAcc);
      biasSum += biases[g] * x.groupSums[group];
    }
  }
  return horizontalSum(rowAcc) + biasSum;
}

// ---- Four-bit weights, eight groups at a time
// A 32-byte load of packed weights holds two blocks of 32 columns, split by a mask and a shift
// into their even columns and their odd ones; x is rearranged once per call to match, so that
// the integer products need no shuffles per row. Each group's products are summed across lanes
// eight groups at a time, and the scales, biases and x's group factors applied to eight
// groups in one vector each: per group this is a third of the instructions of one group at a
// time with scalar scales.

// Wider inputs than any current model's (Llama 3.1 405B's down_proj has 53,248) go one group at
// a time.
constexpr std::int64_t kMaxPairedColumns = 65536;

// x's quantized values rearranged per 64 columns (two blocks, each with its even columns
// first): both blocks' even columns, then both blocks' odd columns. A last lone block of 32 is
// left out; the groups it belongs to go one at a time.
void pairBlocks(const std::int8_t* quantized, std::int64_t cols, std::int8_t* out) {
  for (std::int64_t col = 0; col + 64 <= cols; col += 64) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(quantized + col));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(quantized + col + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + col),
                        _mm256_permute2x128_si256(first, second, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + col + 32),
                        _mm256_permute2x128_si256(first, second, 0x31));
  }
}

// Sixteen int16 sums of pairs of products over 64 columns: packed weights times paired x.
// A pair is at most 2 * 15 * 127, so four such results (a group of 128) still fit in int16.
__m256i pairSums(const std::uint8_t* packed, const std::int8_t* paired) {
  // Built here, not at namespace scope: a global would be initialised with AVX2 instructions
  // at start-up, on every CPU.
  const __m256i nibbles = _mm256_set1_epi8(0x0F);
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packed));
  const __m256i even = _mm256_and_si256(bytes, nibbles);
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibbles);
  return _mm256_add_epi16(
      _mm256_maddubs_epi16(even, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(paired))),
      _mm256_maddubs_epi16(odd, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(paired + 32))));
}

// The integer dot products of eight consecutive groups of one row, one group per lane.
template <int groupSize>
__m256i eightGroupDots(const std::uint8_t* packed, const std::int8_t* paired) {
  const __m256i ones = _mm256_set1_epi16(1);
  if constexpr (groupSize == 32) {
    // 64 columns are two groups: the low lanes of a sum belong to the first, the high to the second.
    __m256i u[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) u[k] = _mm256_madd_epi16(pairSums(packed + 32 * k, paired + 64 * k), ones);
    const __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(u[0], u[1]), _mm256_hadd_epi32(u[2], u[3]));
    return _mm256_permutevar8x32_epi32(
        sums, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));  // groups 0, 2, .. | 1, 3, ..
  } else {
    constexpr int kUnits = groupSize / 64;
    __m256i v[8];
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) {
      __m256i pairs = pairSums(packed + 32 * kUnits * g, paired + 64 * kUnits * g);
      if constexpr (kUnits == 2)
        pairs = _mm256_add_epi16(pairs, pairSums(packed + 64 * g + 32, paired + 128 * g + 64));
      v[g] = _mm256_madd_epi16(pairs, ones);
    }
    // Lane k of the result sums the lanes of v[k].
    const __m256i low = _mm256_hadd_epi32(_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]));
    const __m256i high = _mm256_hadd_epi32(_mm256_hadd_epi32(v[4], v[5]), _mm256_hadd_epi32(v[6], v[7]));
    return _mm256_add_epi32(_mm256_permute2x128_si256(low, high, 0x20),
                            _mm256_permute2x128_si256(low, high, 0x31));
  }
}

__m256 loadScales8(Dtype dtype, const std::byte* tensor, std::int64_t first) {
  if (dtype == Dtype::F16) return loadHalf8(tensor + first * 2);
  if (dtype == Dtype::BF16) return loadBfloat8(tensor + first * 2);
  return _mm256_loadu_ps(reinterpret_cast<const float*>(tensor) + first);
}

template <int groupSize>
void fourBitRows(const WeightMatrix& w, const Activations& x, float* y, std::int64_t begin,
                 std::int64_t end) {
  const std::int64_t groups = w.cols / groupSize;
  const std::int64_t rowBytes = w.cols / 2;
  // A plain array rather than a std::vector: a template instantiated here would be compiled
  // for AVX2 and could be the copy the linker keeps for baseline code too.
  alignas(32) thread_local std::int8_t t_paired[kMaxPairedColumns];
  pairBlocks(x.quantized, w.cols, t_paired);
  const std::int8_t* paired = t_paired;
  for (std::int64_t row = begin; row < end; ++row) {
    const auto* packed = reinterpret_cast<const std::uint8_t*>(w.data) + row * rowBytes;
    const std::int64_t firstGroup = row * groups;
    __m256 acc = _mm256_setzero_ps();
    std::int64_t g = 0;
    for (; g + 8 <= groups; g += 8) {
      const __m256i integerDots =
          eightGroupDots<groupSize>(packed + g * groupSize / 2, paired + g * groupSize);
      const __m256 dots = _mm256_cvtepi32_ps(integerDots);
      const __m256 scales = _mm256_mul_ps(loadScales8(w.scaleDtype, w.scales, firstGroup + g),
                                          _mm256_loadu_ps(x.groupScales + g));
      acc = _mm256_fmadd_ps(dots, scales, acc);
      acc = _mm256_fmadd_ps(loadScales8(w.scaleDtype, w.biases, firstGroup + g),
                            _mm256_loadu_ps(x.groupSums + g), acc);
    }
    float sum = horizontalSum(acc);
    for (; g < groups; ++g) {  // fewer than eight left
      float scale, bias;
      loadScales(w.scaleDtype, w.scales, firstGroup + g, 1, &scale);
      loadScales(w.scaleDtype, w.biases, firstGroup + g, 1, &bias);
      const __m256i dot = groupDot4(packed + g * groupSize / 2, x.quantized + g * groupSize, groupSize);
      sum += horizontalSum(_mm256_cvtepi32_ps(dot)) * scale * x.groupScales[g] + bias * x.groupSums[g];
    }
    y[row] = sum;
  }
}

void affineRows(const WeightMatrix& w, const Activations& x, float* y, std::int64_t begin, std::int64_t end) {
  if (w.bits == 4 && w.cols <= kMaxPairedColumns) {
    switch (w.groupSize) {
      case 32:
        return fourBitRows<32>(w, x, y, begin, end);
      case 64:
        return fourBitRows<64>(w, x, y, begin, end);
      case 128:
        return fourBitRows<128>(w, x, y, begin, end);
      default:
        break;  // makeWeightMatrix admits no other group size
    }
  }
  for (std::int64_t row = begin; row < end; ++row) y[row] = affineRow(w, row, x);
}

template <WeightFormat format>
__m256 load8(const std::byte* row, std::int64_t col) {
  if constexpr (format == WeightFormat::F32)
    return _mm256_loadu_ps(reinterpret_cast<const float*>(row) + col);
  if constexpr (format == WeightFormat::F16) return loadHalf8(row + col * 2);
  if constexpr (format == WeightFormat::BF16) return loadBfloat8(row + col * 2);
  return _mm256_setzero_ps();
}

template <WeightFormat format>
float load1(const std::byte* row, std::int64_t col) {
  if constexpr (format == WeightFormat::F32) return floatAt(row + col * 4);
  if constexpr (format == WeightFormat::F16) return halfToFloat(row + col * 2);
  return bfloatToFloat(row + col * 2);
}

template <WeightFormat format>
float floatRow(const std::byte* row, const float* x, std::int64_t cols) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  std::int64_t col = 0;
  for (; col + 32 <= cols; col += 32)
    for (int k = 0; k < 4; ++k)
      acc[k] = _mm256_fmadd_ps(load8<format>(row, col + 8 * k), _mm256_loadu_ps(x + col + 8 * k), acc[k]);
  for (; col + 8 <= cols; col += 8)
    acc[0] = _mm256_fmadd_ps(load8<format>(row, col), _mm256_loadu_ps(x + col), acc[0]);
  float sum = horizontalSum(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
  for (; col < cols; ++col) sum += load1<format>(row, col) * x[col];
  return sum;
}

template <WeightFormat format>
void floatRows(const WeightMatrix& w, const float* x, float* y, std::int64_t begin, std::int64_t end) {
  const std::int64_t rowBytes = w.cols * (format == WeightFormat::F32 ? 4 : 2);
  for (std::int64_t row = begin; row < end; ++row)
    y[row] = floatRow<format>(w.data + row * rowBytes, x, w.cols);
}

template <WeightFormat format>
void dequantizeFloatRows(const WeightMatrix& w, std::int64_t begin, std::int64_t end, float* out) {
  const std::int64_t rowBytes = w.cols * (format == WeightFormat::F32 ? 4 : 2);
  for (std::int64_t row = begin; row < end; ++row, out += w.cols) {
    const std::byte* data = w.data + row * rowBytes;
    std::int64_t col = 0;
    for (; col + 8 <= w.cols; col += 8) _mm256_storeu_ps(out + col, load8<format>(data, col));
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
        const __m256 scale = _mm256_set1_ps(scales[g]);
        const __m256 bias = _mm256_set1_ps(biases[g]);
        const std::uint8_t* q = words + (first + g) * groupBytes;
        if (w.bits == 4) {
          for (int col = 0; col < w.groupSize; col += 32, q += 16, out += 32) {
            __m256 values[4];
            unpack4(q, values);
            for (int k = 0; k < 4; ++k)
              _mm256_storeu_ps(out + 8 * k, _mm256_fmadd_ps(values[k], scale, bias));
          }
        } else {
          for (int col = 0; col < w.groupSize; col += 8, q += 8, out += 8)
            _mm256_storeu_ps(out, _mm256_fmadd_ps(unpack8(q), scale, bias));
        }
      }
    }
  }
}

}  // namespace

// prepareActivations with the same rounding (x * (largest integer / max|x|), to nearest even);
// only the group sums are added in another order. It runs on one thread before every product
// of a token, so the scalar loop's few microseconds per product were a tenth of decoding.
void prepareActivationsAvx2(const WeightMatrix& w, const float* x, float* groupSums, float* groupScales,
                            std::int8_t* quantized) {
  const std::int64_t groups = w.cols / w.groupSize;
  const __m256 signless = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFF'FFFF));
  // Within each 16-byte lane, the even bytes first, then the odd ones.
  const __m256i evensFirst = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,  //
                                              0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  for (std::int64_t group = 0; group < groups; ++group) {
    const float* values = x + group * w.groupSize;
    __m256 sum = _mm256_setzero_ps(), largest = _mm256_setzero_ps();
    for (int col = 0; col < w.groupSize; col += 8) {
      const __m256 v = _mm256_loadu_ps(values + col);
      sum = _mm256_add_ps(sum, v);
      largest = _mm256_max_ps(largest, _mm256_and_ps(v, signless));
    }
    __m128 top4 = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
    top4 = _mm_max_ps(top4, _mm_movehl_ps(top4, top4));
    const float top = _mm_cvtss_f32(_mm_max_ss(top4, _mm_movehdup_ps(top4)));
    groupSums[group] = horizontalSum(sum);
    groupScales[group] = top / kInt8Largest;
    const __m256 inverse = _mm256_set1_ps(quantizationStep(top, kInt8Largest));
    for (int col = 0; col < w.groupSize; col += 32) {
      __m256i q[4];
      for (int k = 0; k < 4; ++k)
        q[k] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(values + col + 8 * k), inverse));
      // The packs interleave their 128-bit lanes; the permutation puts the 32 columns back in order.
      const __m256i packed =
          _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
      const __m256i bytes = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
      auto* out = reinterpret_cast<__m256i*>(quantized + group * w.groupSize + col);
      if (w.bits == 8) {
        _mm256_storeu_si256(out, bytes);
        continue;
      }
      // 4 bits: the block's even columns, then its odd ones.
      _mm256_storeu_si256(out,
                          _mm256_permute4x64_epi64(_mm256_shuffle_epi8(bytes, evensFirst), 0b11'01'10'00));
    }
  }
}

void matvecRowsAvx2(const WeightMatrix& w, const Activations& x, float* y, std::int64_t begin,
                    std::int64_t end) {
  switch (w.format) {
    case WeightFormat::F32:
      return floatRows<WeightFormat::F32>(w, x.x, y, begin, end);
    case WeightFormat::F16:
      return floatRows<WeightFormat::F16>(w, x.x, y, begin, end);
    case WeightFormat::BF16:
      return floatRows<WeightFormat::BF16>(w, x.x, y, begin, end);
    case WeightFormat::Affine:
      return affineRows(w, x, y, begin, end);
  }
}

void dequantizeRowsAvx2(const WeightMatrix& w, std::int64_t begin, std::int64_t end, float* out) {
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
