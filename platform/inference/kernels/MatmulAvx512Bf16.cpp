// AVX-512 BF16 prompt-fill kernels for BF16 weights. Built with "-mavx512f;-mavx512bw;-mavx512vl;
// -mavx512bf16;...": holds only its kernels and static functions (see KernelTable.h).

#include <immintrin.h>

#include <cstring>

#include "platform/inference/kernels/Avx2Helpers.h"
#include "platform/inference/kernels/Avx512Helpers.h"
#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference::kernels {
namespace {

// A panel of kMatmulPanelRows rows of W is laid out for VDPBF16PS, which multiplies pairs of
// BF16 values and adds both products to a float lane: for each pair of columns (2p, 2p + 1),
// the pair of row 0, then of row 1, ... of row 15 (one vector), then the same for rows 16..31.
// A broadcast of one pair of a row of X (Activations::bfloats) then multiplies 32 rows of W at
// once, and the panel, laid out once, serves every row of X from cache. W's values are used as
// stored.

constexpr std::int64_t kPanel = kMatmulPanelRows;
static_assert(kPanel == 32, "the tile below holds two vectors of sixteen rows");
// Rows of X one tile multiplies at once: 12 x 2 accumulators, the panel's two vectors and a
// broadcast pair fit the 32 vector registers.
constexpr int kTileRows = 12;

// Rows [first, first + rows) of W (rows <= kPanel; missing rows are zero) into `packed`, whose
// (cols + 1) / 2 pairs hold kPanel rows of 4 bytes each. An odd last column is paired with zero.
void packPanel(const WeightMatrix& w, std::int64_t first, std::int64_t rows, std::uint8_t* packed) {
  const std::int64_t pairs = (w.cols + 1) / 2;
  const std::int64_t rowBytes = w.cols * 2;
  const auto* data = reinterpret_cast<const std::uint8_t*>(w.data) + first * rowBytes;
  // Sixteen pairs (32 columns, 64 bytes) of sixteen rows at a time, transposed as 32-bit words.
  for (int half = 0; half < 2; ++half) {
    const __m512i zero = _mm512_setzero_si512();
    for (std::int64_t block = 0; block * 16 < pairs; ++block) {
      const std::int64_t columns = w.cols - block * 32;
      const auto mask = static_cast<__mmask32>(columns >= 32 ? 0xFFFF'FFFFu : (1u << columns) - 1);
      __m512i v[16];
#pragma GCC unroll 16
      for (int r = 0; r < 16; ++r) {
        const std::int64_t row = half * 16 + r;
        v[r] = row < rows ? _mm512_maskz_loadu_epi16(mask, data + row * rowBytes + block * 64) : zero;
      }
      transpose16(v);
      std::uint8_t* out = packed + block * 16 * 2 * 64 + half * 64;
      const std::int64_t blockPairs = pairs - block * 16 < 16 ? pairs - block * 16 : 16;
      for (std::int64_t pair = 0; pair < blockPairs; ++pair) _mm512_store_si512(out + pair * 2 * 64, v[pair]);
    }
  }
}

std::int32_t load4(const void* p) {
  std::int32_t value;
  std::memcpy(&value, p, 4);
  return value;
}

// y[i][0..32) for `rows` consecutive rows i of X (x: their BF16 values, `stride` apart) against
// one packed panel.
template <int rows>
void panelTile(const std::uint8_t* packed, std::int64_t cols, const std::uint16_t* x, std::int64_t stride,
               float* y, std::int64_t yStride, __mmask16 mask0, __mmask16 mask1) {
  __m512 acc[rows][2];
#pragma GCC unroll 16
  for (int i = 0; i < rows; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_ps();
  const std::int64_t fullPairs = cols / 2;
  const std::uint8_t* p = packed;
  for (std::int64_t pair = 0; pair < fullPairs; ++pair, p += 2 * 64) {
    const __m512bh w0 = (__m512bh)_mm512_load_si512(p);
    const __m512bh w1 = (__m512bh)_mm512_load_si512(p + 64);
#pragma GCC unroll 16
    for (int i = 0; i < rows; ++i) {
      const __m512bh value = (__m512bh)_mm512_set1_epi32(load4(x + i * stride + 2 * pair));
      acc[i][0] = _mm512_dpbf16_ps(acc[i][0], w0, value);
      acc[i][1] = _mm512_dpbf16_ps(acc[i][1], w1, value);
    }
  }
  if (cols % 2 != 0) {  // the last column alone: its pair's second value is zero in the panel and here
    const __m512bh w0 = (__m512bh)_mm512_load_si512(p);
    const __m512bh w1 = (__m512bh)_mm512_load_si512(p + 64);
#pragma GCC unroll 16
    for (int i = 0; i < rows; ++i) {
      const __m512bh value = (__m512bh)_mm512_set1_epi32(x[i * stride + cols - 1]);
      acc[i][0] = _mm512_dpbf16_ps(acc[i][0], w0, value);
      acc[i][1] = _mm512_dpbf16_ps(acc[i][1], w1, value);
    }
  }
#pragma GCC unroll 16
  for (int i = 0; i < rows; ++i) {
    _mm512_mask_storeu_ps(y + i * yStride, mask0, acc[i][0]);
    _mm512_mask_storeu_ps(y + i * yStride + 16, mask1, acc[i][1]);
  }
}

}  // namespace

void roundToBfloatsAvx512(const float* x, std::uint16_t* out, std::int64_t cols) {
  for (std::int64_t i = 0; i < cols; i += 16) {
    const std::int64_t left = cols - i < 16 ? cols - i : 16;
    const auto mask = static_cast<__mmask16>((1u << left) - 1);
    const __m256i rounded = (__m256i)_mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(mask, x + i));
    _mm256_mask_storeu_epi16(out + i, mask, rounded);
  }
  if (cols % 2 != 0) out[cols] = 0;  // an odd last column's pair is completed with zero
}

void matmulRowsAvx512Bf16(const WeightMatrix& w, const Activations& x, std::int64_t n, float* y,
                          std::int64_t begin, std::int64_t end, std::byte* scratch) {
  if (w.format != WeightFormat::BF16 || !x.bfloats) return matmulRowsAvx512(w, x, n, y, begin, end, scratch);
  const std::int64_t stride = bfloatRowLength(w);
  const std::int64_t panelBytes = matmulPanelBytes(w);
  const std::int64_t blockRows = matmulBlockPanels(w) * kPanel;
  struct Panel {
    const std::uint8_t* packed;
    __mmask16 mask0, mask1;
  };
  Panel panels[kMatmulMaxBlockPanels];
  for (std::int64_t blockFirst = begin; blockFirst < end; blockFirst += blockRows) {
    const std::int64_t blockEnd = end - blockFirst < blockRows ? end : blockFirst + blockRows;
    int count = 0;
    for (std::int64_t first = blockFirst; first < blockEnd; first += kPanel, ++count) {
      const std::int64_t rows = blockEnd - first < kPanel ? blockEnd - first : kPanel;
      auto* packed = reinterpret_cast<std::uint8_t*>(scratch + count * panelBytes);
      packPanel(w, first, rows, packed);
      panels[count] = {packed, static_cast<__mmask16>(rows >= 16 ? 0xFFFF : (1u << rows) - 1),
                       static_cast<__mmask16>(rows >= 32   ? 0xFFFF
                                              : rows <= 16 ? 0
                                                           : (1u << (rows - 16)) - 1)};
    }
    // Each tile of X goes through every panel of the block while its rows are in cache, so X is
    // read from farther away once per block, not once per panel.
    forEachTile<kTileRows>(n, [&](std::int64_t i, auto tileRows) {
      for (int k = 0; k < count; ++k)
        panelTile<decltype(tileRows)::value>(panels[k].packed, w.cols, x.bfloats + i * stride, stride,
                                             y + i * w.rows + blockFirst + k * kPanel, w.rows,
                                             panels[k].mask0, panels[k].mask1);
    });
  }
}

}  // namespace mindloom::platform::inference::kernels
