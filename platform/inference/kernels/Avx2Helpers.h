#pragma once

// Small AVX2 + F16C steps shared by the AVX2 kernel files, and included only by files built with
// those instructions. Everything here has internal linkage, so no copy of it can become the one
// a baseline caller links to (see KernelTable.h).

#include <immintrin.h>

namespace mindloom::platform::inference::kernels {
namespace {

float horizontalSum(__m256 v) {
  const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 twos = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
  return _mm_cvtss_f32(_mm_add_ss(twos, _mm_movehdup_ps(twos)));
}

// Eight little-endian F16 values from `p`, which need not be aligned.
__m256 loadHalf8(const void* p) { return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(p))); }

}  // namespace
}  // namespace mindloom::platform::inference::kernels
