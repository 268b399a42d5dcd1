#pragma once

// Small AVX2 + F16C steps shared by the kernel files built with those instructions, the AVX-512
// ones among them, and included only by such files. Everything here has internal linkage, so no copy of it
// can become the one a baseline caller links to (see KernelTable.h).

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/inference/SafetensorsFormat.h"
#include "platform/inference/WeightMatrix.h"
#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference::kernels {
namespace {

inline float horizontalSum(__m256 v) {
  const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 twos = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
  return _mm_cvtss_f32(_mm_add_ss(twos, _mm_movehdup_ps(twos)));
}

// Eight little-endian F16 values from `p`, which need not be aligned.
inline __m256 loadHalf8(const void* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i*>(p)));
}

inline float halfToFloat(const std::byte* p) {
  std::uint16_t half;
  std::memcpy(&half, p, 2);
  return _cvtsh_ss(half);
}

inline float bfloatToFloat(const std::byte* p) {
  std::uint16_t value;
  std::memcpy(&value, p, 2);
  const std::uint32_t bits = static_cast<std::uint32_t>(value) << 16;
  float result;
  std::memcpy(&result, &bits, 4);
  return result;
}

inline float floatAt(const std::byte* p) {
  float value;
  std::memcpy(&value, p, 4);
  return value;
}

// Eight BF16 elements (unaligned) as floats.
inline __m256 loadBfloat8(const std::byte* p) {
  const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
}

// `count` scales or biases from element `first` of a (rows, groups) F16/BF16/F32 tensor.
inline void loadScales(Dtype dtype, const std::byte* data, std::int64_t first, std::int64_t count,
                       float* out) {
  std::int64_t i = 0;
  if (dtype == Dtype::F32) {
    std::memcpy(out, data + first * 4, static_cast<std::size_t>(count) * 4);
    return;
  }
  const std::byte* p = data + first * 2;
  if (dtype == Dtype::F16) {
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, loadHalf8(p + i * 2));
    for (; i < count; ++i) out[i] = halfToFloat(p + i * 2);
  } else {
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, loadBfloat8(p + i * 2));
    for (; i < count; ++i) out[i] = bfloatToFloat(p + i * 2);
  }
}

// The scales and biases of rows [first, first + rows) of affine w as floats in (group, row)
// order, `panelRows` floats per group: the layout in which the prompt-fill kernels read one
// group's scales for all rows of a panel at once. Lanes past `rows` are not written.
inline void loadPanelScales(const WeightMatrix& w, std::int64_t first, std::int64_t rows,
                            std::int64_t panelRows, float* scales, float* biases) {
  constexpr std::int64_t kBlock = 64;  // groups converted at once, on the stack
  const std::int64_t groups = w.cols / w.groupSize;
  for (std::int64_t r = 0; r < rows; ++r) {
    float rowScales[kBlock];
    float rowBiases[kBlock];
    for (std::int64_t firstGroup = 0; firstGroup < groups; firstGroup += kBlock) {
      const std::int64_t count = groups - firstGroup < kBlock ? groups - firstGroup : kBlock;
      loadScales(w.scaleDtype, w.scales, (first + r) * groups + firstGroup, count, rowScales);
      loadScales(w.scaleDtype, w.biases, (first + r) * groups + firstGroup, count, rowBiases);
      for (std::int64_t g = 0; g < count; ++g) {
        scales[(firstGroup + g) * panelRows + r] = rowScales[g];
        biases[(firstGroup + g) * panelRows + r] = rowBiases[g];
      }
    }
  }
}

// call(bits, groupSize) with w's affine layout as std::integral_constants, so that the kernels'
// loops over a group unroll. makeWeightMatrix admits no other layout than these.
template <typename Call>
[[gnu::always_inline]] inline void withAffineLayout(const WeightMatrix& w, const Call& call) {
  const auto with = [&](auto bits) {
    switch (w.groupSize) {
      case 32:
        return call(bits, std::integral_constant<int, 32>{});
      case 64:
        return call(bits, std::integral_constant<int, 64>{});
      case 128:
        return call(bits, std::integral_constant<int, 128>{});
      default:
        return;
    }
  };
  if (w.bits == 4) return with(std::integral_constant<int, 4>{});
  if (w.bits == 8) return with(std::integral_constant<int, 8>{});
}

// Rows [first, first + rows) of affine w (rows <= kMatmulPanelRows; missing rows are zero) into
// a packed panel of the integer prompt-fill kernels of every width, and their scales and biases
// into (groups, kMatmulPanelRows) floats. Each value is one byte, in x's rounded order
// (KernelTable.h); per 4 positions of that order the panel holds the 4 bytes of row 0, then of
// row 1, ... of its last row. The kernel's own `transposeRows(rows of W, rowBytes, blocks of 32
// columns, out)` packs `transposedRows` consecutive rows at once into their part of the panel
// from `out`; the rows left over are copied one at a time.
template <int bits, int transposedRows, typename TransposeRows>
[[gnu::always_inline]] inline void packAffinePanel(const WeightMatrix& w, std::int64_t first,
                                                   std::int64_t rows, std::uint8_t* packed, float* scales,
                                                   float* biases, const TransposeRows& transposeRows) {
  constexpr std::int64_t panelRows = kMatmulPanelRows;
  constexpr std::int64_t stepBytes = 4 * panelRows;
  const std::int64_t groups = w.cols / w.groupSize;
  const std::int64_t rowBytes = w.cols * bits / 8;
  if (rows < panelRows) {
    std::memset(packed, 0, static_cast<std::size_t>(w.cols * panelRows));
    std::memset(scales, 0, static_cast<std::size_t>(groups * panelRows) * sizeof(float));
    std::memset(biases, 0, static_cast<std::size_t>(groups * panelRows) * sizeof(float));
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(w.data);
  std::int64_t transposed = 0;
  for (; transposed + transposedRows <= rows; transposed += transposedRows)
    transposeRows(data + (first + transposed) * rowBytes, rowBytes, w.cols / 32, packed + transposed * 4);
  const __m128i nibbles = _mm_set1_epi8(0x0F);
  for (std::int64_t r = transposed; r < rows; ++r) {
    const std::uint8_t* source = data + (first + r) * rowBytes;
    alignas(16) std::uint8_t values[32];  // one block of 32 columns in x's order
    for (std::int64_t block = 0; block < w.cols / 32; ++block) {
      if constexpr (bits == 4) {
        // The low nibbles are the block's even columns, the high ones its odd columns.
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + block * 16));
        _mm_store_si128(reinterpret_cast<__m128i*>(values), _mm_and_si128(bytes, nibbles));
        _mm_store_si128(reinterpret_cast<__m128i*>(values + 16),
                        _mm_and_si128(_mm_srli_epi16(bytes, 4), nibbles));
      } else {
        std::memcpy(values, source + block * 32, 32);
      }
      for (int step = 0; step < 8; ++step)
        std::memcpy(packed + (block * 8 + step) * stepBytes + r * 4, values + step * 4, 4);
    }
  }
  loadPanelScales(w, first, rows, panelRows, scales, biases);
}

// v[j] lane i becomes v[i] lane j.
inline void transpose8(__m256 v[8]) {
  __m256 t[8], s[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(v[i], v[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(v[i], v[i + 1]);
  }
  for (int m = 0; m < 8; m += 4) {
    s[m] = _mm256_shuffle_ps(t[m], t[m + 2], 0x44);
    s[m + 1] = _mm256_shuffle_ps(t[m], t[m + 2], 0xEE);
    s[m + 2] = _mm256_shuffle_ps(t[m + 1], t[m + 3], 0x44);
    s[m + 3] = _mm256_shuffle_ps(t[m + 1], t[m + 3], 0xEE);
  }
  for (int j = 0; j < 4; ++j) {
    v[j] = _mm256_permute2f128_ps(s[j], s[j + 4], 0x20);
    v[j + 4] = _mm256_permute2f128_ps(s[j], s[j + 4], 0x31);
  }
}

// The last tile of forEachTile below: tile(i, Rows{}) for Rows of `count` (< rows + 1) rows.
template <int rows, typename Tile>
[[gnu::always_inline]] inline void lastTile(int count, std::int64_t i, const Tile& tile) {
  if constexpr (rows > 0) {
    if (count == rows) return tile(i, std::integral_constant<int, rows>{});
    lastTile<rows - 1>(count, i, tile);
  }
}

// The n rows of X of a prompt-fill product, `rows` at a time: tile(i, Rows{}) for each tile
// from row i, Rows a std::integral_constant of its row count, so that the tile's loops over its
// rows unroll. Full tiles, then one of the n % rows rows left.
template <int rows, typename Tile>
[[gnu::always_inline]] inline void forEachTile(std::int64_t n, const Tile& tile) {
  std::int64_t i = 0;
  for (; i + rows <= n; i += rows) tile(i, std::integral_constant<int, rows>{});
  lastTile<rows - 1>(static_cast<int>(n - i), i, tile);
}

}  // namespace
}  // namespace mindloom::platform::inference::kernels
