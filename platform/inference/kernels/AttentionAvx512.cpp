// AVX-512 F products of prompt-fill attention. Built with "-mavx512f;-mavx512bw;-mavx512vl;...":
// holds only its kernels and static functions (see KernelTable.h).

#include <immintrin.h>

#include "platform/inference/kernels/Avx512Helpers.h"
#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference::kernels {
namespace {

// A tile of C is kTileRows rows of A by 64 columns of B: 24 accumulators, four vectors of a row
// of B and a broadcast of A fit the 32 registers. Per step of k it loads four vectors and does
// 24 multiply-adds, so the adds, not the loads, set its pace; B's rows of a tile (k x 64
// floats) are read again for every tile of A's rows, from cache.
constexpr int kTileRows = 6;
constexpr std::int64_t kTileColumns = 64;

__mmask16 leadingLanes(std::int64_t count) {
  return count >= 16  ? static_cast<__mmask16>(0xFFFF)
         : count <= 0 ? static_cast<__mmask16>(0)
                      : static_cast<__mmask16>((1u << count) - 1);
}

// C[i][0..columns) for `rows` rows i, columns <= 64; the lanes past `columns` are neither read
// nor written.
template <int rows>
void productTile(const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
                 std::int64_t ldc, std::int64_t columns, std::int64_t k, bool accumulate) {
  const __mmask16 masks[4] = {leadingLanes(columns), leadingLanes(columns - 16), leadingLanes(columns - 32),
                              leadingLanes(columns - 48)};
  __m512 acc[rows][4];
#pragma GCC unroll 8
  for (int i = 0; i < rows; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) acc[i][j] = _mm512_setzero_ps();
  if (columns == kTileColumns) {
    for (std::int64_t step = 0; step < k; ++step) {
      const float* row = b + step * ldb;
      const __m512 b0 = _mm512_loadu_ps(row), b1 = _mm512_loadu_ps(row + 16);
      const __m512 b2 = _mm512_loadu_ps(row + 32), b3 = _mm512_loadu_ps(row + 48);
#pragma GCC unroll 8
      for (int i = 0; i < rows; ++i) {
        const __m512 ai = _mm512_set1_ps(a[i * lda + step]);
        acc[i][0] = _mm512_fmadd_ps(ai, b0, acc[i][0]);
        acc[i][1] = _mm512_fmadd_ps(ai, b1, acc[i][1]);
        acc[i][2] = _mm512_fmadd_ps(ai, b2, acc[i][2]);
        acc[i][3] = _mm512_fmadd_ps(ai, b3, acc[i][3]);
      }
    }
  } else {
    for (std::int64_t step = 0; step < k; ++step) {
      const float* row = b + step * ldb;
      __m512 bj[4];
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) bj[j] = _mm512_maskz_loadu_ps(masks[j], row + 16 * j);
#pragma GCC unroll 8
      for (int i = 0; i < rows; ++i) {
        const __m512 ai = _mm512_set1_ps(a[i * lda + step]);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) acc[i][j] = _mm512_fmadd_ps(ai, bj[j], acc[i][j]);
      }
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < rows; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      float* to = c + i * ldc + 16 * j;
      const __m512 sum =
          accumulate ? _mm512_add_ps(acc[i][j], _mm512_maskz_loadu_ps(masks[j], to)) : acc[i][j];
      _mm512_mask_storeu_ps(to, masks[j], sum);
    }
}

// productTile for the last `count` rows, fewer than a full tile.
template <int rows = kTileRows - 1>
void productTail(int count, const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
                 std::int64_t ldc, std::int64_t columns, std::int64_t k, bool accumulate) {
  if constexpr (rows > 0) {
    if (count == rows) return productTile<rows>(a, lda, b, ldb, c, ldc, columns, k, accumulate);
    productTail<rows - 1>(count, a, lda, b, ldb, c, ldc, columns, k, accumulate);
  }
}

}  // namespace

void blockProductAvx512(const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
                        std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k, bool accumulate) {
  for (std::int64_t column = 0; column < n; column += kTileColumns) {
    const std::int64_t columns = n - column < kTileColumns ? n - column : kTileColumns;
    std::int64_t row = 0;
    for (; row + kTileRows <= m; row += kTileRows)
      productTile<kTileRows>(a + row * lda, lda, b + column, ldb, c + row * ldc + column, ldc, columns, k,
                             accumulate);
    productTail(static_cast<int>(m - row), a + row * lda, lda, b + column, ldb, c + row * ldc + column, ldc,
                columns, k, accumulate);
  }
}

void halvesToFloatsTransposedAvx512(const std::uint16_t* in, std::int64_t rows, std::int64_t cols,
                                    float* out) {
  // Sixteen rows by sixteen columns at a time, converted and transposed in registers; the
  // edges one value at a time.
  std::int64_t i = 0;
  for (; i + 16 <= rows; i += 16) {
    std::int64_t j = 0;
    for (; j + 16 <= cols; j += 16) {
      __m512 v[16];
#pragma GCC unroll 16
      for (int r = 0; r < 16; ++r)
        v[r] = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + (i + r) * cols + j)));
      transpose16(v);
#pragma GCC unroll 16
      for (int r = 0; r < 16; ++r) _mm512_storeu_ps(out + (j + r) * rows + i, v[r]);
    }
    for (; j < cols; ++j)
      for (std::int64_t r = i; r < i + 16; ++r) out[j * rows + r] = _cvtsh_ss(in[r * cols + j]);
  }
  for (; i < rows; ++i)
    for (std::int64_t j = 0; j < cols; ++j) out[j * rows + i] = _cvtsh_ss(in[i * cols + j]);
}

}  // namespace mindloom::platform::inference::kernels
