#pragma once

// Steps shared by the AVX-512 kernel files, and included only by files built with AVX-512 F.
// Everything here has internal linkage, so no copy of it can become the one a baseline caller
// links to (see KernelTable.h).

#include <immintrin.h>

namespace mindloom::platform::inference::kernels {
namespace {

// v[j] lane i becomes v[i] lane j.
[[gnu::always_inline]] inline void transpose16(__m512 v[16]) {
  __m512 t[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(v[i], v[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(v[i], v[i + 1]);
  }
  // u[m + j] (m = 0, 4, 8, 12): in 128-bit lane k, element 4k + j of rows m .. m + 3.
  __m512 u[16];
#pragma GCC unroll 16
  for (int m = 0; m < 16; m += 4) {
    const __m512d t0 = _mm512_castps_pd(t[m]), t1 = _mm512_castps_pd(t[m + 1]);
    const __m512d t2 = _mm512_castps_pd(t[m + 2]), t3 = _mm512_castps_pd(t[m + 3]);
    u[m] = _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2));
    u[m + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2));
    u[m + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3));
    u[m + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3));
  }
  // What remains is a 4 x 4 transpose of 128-bit lanes.
#pragma GCC unroll 16
  for (int j = 0; j < 4; ++j) {
    const __m512 p0 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0x44);
    const __m512 p1 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0xEE);
    const __m512 p2 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0x44);
    const __m512 p3 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0xEE);
    v[j] = _mm512_shuffle_f32x4(p0, p2, 0x88);
    v[4 + j] = _mm512_shuffle_f32x4(p0, p2, 0xDD);
    v[8 + j] = _mm512_shuffle_f32x4(p1, p3, 0x88);
    v[12 + j] = _mm512_shuffle_f32x4(p1, p3, 0xDD);
  }
}

// The same for sixteen vectors of integers: the lanes move as they are, whatever they hold.
[[gnu::always_inline]] inline void transpose16(__m512i v[16]) {
  __m512 f[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) f[i] = _mm512_castsi512_ps(v[i]);
  transpose16(f);
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) v[i] = _mm512_castps_si512(f[i]);
}

}  // namespace
}  // namespace mindloom::platform::inference::kernels
