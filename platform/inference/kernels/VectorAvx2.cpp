// AVX2 + FMA vector kernels. Built with "-mavx2;-mfma;-mf16c": holds only its kernels and static
// functions (see KernelTable.h).

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "platform/inference/kernels/Avx2Helpers.h"
#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference::kernels {

float dotAvx2(const float* a, const float* b, std::int64_t n) {
  __m256 acc0 = _mm256_setzero_ps();
  __m256 acc1 = _mm256_setzero_ps();
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  const __m256 acc = _mm256_add_ps(acc0, acc1);
  const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 twos = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
  float sum = _mm_cvtss_f32(_mm_add_ss(twos, _mm_movehdup_ps(twos)));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

void axpyAvx2(float a, const float* x, float* y, std::int64_t n) {
  const __m256 factor = _mm256_set1_ps(a);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(factor, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * x[i];
}

// A norm runs between every two products of a token, on one thread while the others wait.
void scaleMultiplyAvx2(const float* x, float scale, const float* weight, float* out, std::int64_t n) {
  const __m256 factor = _mm256_set1_ps(scale);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(
        out + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), factor), _mm256_loadu_ps(weight + i)));
  for (; i < n; ++i) out[i] = x[i] * scale * weight[i];
}

namespace {

// Up to kRows query rows against kPositions keys: every key vector loaded once for all rows,
// and kRows * kPositions independent sums, so the additions do not wait on one another. The
// accumulators stay in registers only when the loops over them are unrolled, which -O2 does not
// do on its own for nested loops (twice as slow as a dot call per position without it).
template <int kRows, int kPositions>
void scoresBlock(const float* q, const std::uint16_t* keys, std::int64_t positions, std::int64_t headDim,
                 float* scores) {
  __m256 acc[kRows][kPositions];
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 8
    for (int p = 0; p < kPositions; ++p) acc[r][p] = _mm256_setzero_ps();
  std::int64_t i = 0;
  for (; i + 8 <= headDim; i += 8) {
    __m256 k[kPositions];
#pragma GCC unroll 8
    for (int p = 0; p < kPositions; ++p) k[p] = loadHalf8(keys + p * headDim + i);
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
      const __m256 qr = _mm256_loadu_ps(q + r * headDim + i);
#pragma GCC unroll 8
      for (int p = 0; p < kPositions; ++p) acc[r][p] = _mm256_fmadd_ps(qr, k[p], acc[r][p]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 8
    for (int p = 0; p < kPositions; ++p) {
      float sum = horizontalSum(acc[r][p]);
      for (std::int64_t t = i; t < headDim; ++t) sum += q[r * headDim + t] * _cvtsh_ss(keys[p * headDim + t]);
      scores[r * positions + p] = sum;
    }
}

// out[r] += sum of weights[r * stride + j] * values[j] over `positions` positions for up to
// kRows rows, 32 columns at a time held in registers while the positions stream past.
template <int kRows>
void valuesBlock(const float* weights, std::int64_t stride, const std::uint16_t* values,
                 std::int64_t positions, std::int64_t headDim, float* out) {
  std::int64_t i = 0;
  for (; i + 32 <= headDim; i += 32) {
    __m256 acc[kRows][4];
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c) acc[r][c] = _mm256_loadu_ps(out + r * headDim + i + 8 * c);
    for (std::int64_t j = 0; j < positions; ++j) {
      const std::uint16_t* v = values + j * headDim + i;
      const __m256 v0 = loadHalf8(v), v1 = loadHalf8(v + 8), v2 = loadHalf8(v + 16), v3 = loadHalf8(v + 24);
#pragma GCC unroll 8
      for (int r = 0; r < kRows; ++r) {
        const __m256 w = _mm256_set1_ps(weights[r * stride + j]);
        acc[r][0] = _mm256_fmadd_ps(w, v0, acc[r][0]);
        acc[r][1] = _mm256_fmadd_ps(w, v1, acc[r][1]);
        acc[r][2] = _mm256_fmadd_ps(w, v2, acc[r][2]);
        acc[r][3] = _mm256_fmadd_ps(w, v3, acc[r][3]);
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c) _mm256_storeu_ps(out + r * headDim + i + 8 * c, acc[r][c]);
  }
  for (; i + 8 <= headDim; i += 8)  // columns past the last 32
    for (int r = 0; r < kRows; ++r) {
      __m256 acc = _mm256_loadu_ps(out + r * headDim + i);
      for (std::int64_t j = 0; j < positions; ++j)
        acc = _mm256_fmadd_ps(_mm256_set1_ps(weights[r * stride + j]), loadHalf8(values + j * headDim + i),
                              acc);
      _mm256_storeu_ps(out + r * headDim + i, acc);
    }
  for (; i < headDim; ++i)
    for (int r = 0; r < kRows; ++r)
      for (std::int64_t j = 0; j < positions; ++j)
        out[r * headDim + i] += weights[r * stride + j] * _cvtsh_ss(values[j * headDim + i]);
}

// exp(x) for x in [-87, 88] to about 2 ulp: x = n ln 2 + r with |r| <= ln 2 / 2, then 2^n times
// a degree-7 polynomial in r (the Taylor coefficients of exp, fitted for single precision).
__m256 exp8(__m256 x) {
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln 2 in two parts, the first exact in a few bits, so n * ln2High loses nothing.
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i exponent =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(exponent));
}

}  // namespace

void attentionScoresAvx2(const float* q, std::int64_t rows, const std::uint16_t* keys, std::int64_t positions,
                         std::int64_t headDim, float* scores) {
  std::int64_t r = 0;
  for (; r + 2 <= rows; r += 2) {
    std::int64_t j = 0;
    for (; j + 4 <= positions; j += 4)
      scoresBlock<2, 4>(q + r * headDim, keys + j * headDim, positions, headDim, scores + r * positions + j);
    for (; j < positions; ++j)
      scoresBlock<2, 1>(q + r * headDim, keys + j * headDim, positions, headDim, scores + r * positions + j);
  }
  if (r < rows) {
    std::int64_t j = 0;
    for (; j + 4 <= positions; j += 4)
      scoresBlock<1, 4>(q + r * headDim, keys + j * headDim, positions, headDim, scores + r * positions + j);
    for (; j < positions; ++j)
      scoresBlock<1, 1>(q + r * headDim, keys + j * headDim, positions, headDim, scores + r * positions + j);
  }
}

void attentionValuesAvx2(const float* weights, std::int64_t rows, const std::uint16_t* values,
                         std::int64_t positions, std::int64_t headDim, float* out) {
  // A block of positions at a time, so that the passes over its columns after the first read
  // lines in L1, and the values stream through memory in order, as the prefetcher expects: with
  // a pass per 32 columns over the whole range, the first pass took every fourth line of a
  // range read from memory, and a long range's later passes read it again.
  constexpr std::int64_t kBlockPositions = 32;
  for (std::int64_t j = 0; j < positions; j += kBlockPositions) {
    const std::int64_t count = std::min(kBlockPositions, positions - j);
    const std::uint16_t* block = values + j * headDim;
    std::int64_t r = 0;
    for (; r + 2 <= rows; r += 2)
      valuesBlock<2>(weights + r * positions + j, positions, block, count, headDim, out + r * headDim);
    if (r < rows)
      valuesBlock<1>(weights + r * positions + j, positions, block, count, headDim, out + r * headDim);
  }
}

void floatsToHalvesAvx2(const float* in, std::uint16_t* out, std::int64_t n) {
  // max then min with the bound first: NaN passes through both and stays NaN.
  const __m256 largest = _mm256_set1_ps(65504.0f), lowest = _mm256_set1_ps(-65504.0f);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_min_ps(largest, _mm256_max_ps(lowest, _mm256_loadu_ps(in + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < n; ++i) {
    const __m128 x = _mm_min_ss(_mm_set_ss(65504.0f), _mm_max_ss(_mm_set_ss(-65504.0f), _mm_set_ss(in[i])));
    out[i] = _cvtss_sh(_mm_cvtss_f32(x), _MM_FROUND_TO_NEAREST_INT);
  }
}

void halvesToFloatsAvx2(const std::uint16_t* in, float* out, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, loadHalf8(in + i));
  for (; i < n; ++i) out[i] = _cvtsh_ss(in[i]);
}

// A decoder layer's gate has tens of thousands of elements per token; a call of std::exp for
// each was a few percent of decoding.
void siluMulAvx2(const float* gate, const float* up, float* out, std::int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 g = _mm256_loadu_ps(gate + i);
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), g));
    _mm256_storeu_ps(out + i,
                     _mm256_div_ps(_mm256_mul_ps(g, _mm256_loadu_ps(up + i)), _mm256_add_ps(one, e)));
  }
  for (; i < n; ++i) out[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

}  // namespace mindloom::platform::inference::kernels
