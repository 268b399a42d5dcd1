#pragma once

// Private to platform/inference: the kernel variants behind Kernels.h. Each variant file
// (MatvecAvx2.cpp, ...) is built with its own instruction-set flags and holds only its kernels
// and static functions, so no inline code compiled for AVX2 can be shared with baseline code.

#include <cstdint>

#include "platform/inference/WeightMatrix.h"

namespace mindloom::platform::inference::kernels {

// The input vector of a product, prepared once per product and shared by every row.
// For affine-quantized weights the SIMD kernels multiply integers: x is rounded per group to
// int8 with a float scale, and the bias is applied once per group, using
//   dot(s * q + b, x) = s * dot(q, x) + b * sum(x).
// 8-bit weights take int8 x too, so that prompt fill multiplies four of their bytes by four of
// x's in one VPDPBUSD lane, as it does 4-bit values: int16 x (VPDPWSSD, two positions a lane)
// halved the products per instruction and held 8-bit fill at 44% of the processor's int8 peak
// against 4-bit fill's 82%. Splitting int16 x into two bytes would keep its accuracy but take
// two VPDPBUSD per four positions, the same count as VPDPWSSD, so it could not pass 50%.
// The cost: on a model 576 wide, int8 x moves an 8-bit model's logits 2.2 to 2.9 times as much
// as rounding its weights to 8 bits does (rms 0.42-0.55 against 0.19, largest logit 138; int16
// x moved them a fiftieth as much), and the two together stay under a fifth of what 4-bit
// weights cost the same model.
// The reference kernel uses x itself, so it stays exact to float rounding.
struct Activations {
  const float* x = nullptr;                // (cols)
  const float* groupSums = nullptr;        // (cols / groupSize): sum of x over each group
  const float* groupScales = nullptr;      // (cols / groupSize): max |x| / kInt8Largest
  const std::int8_t* quantized = nullptr;  // (cols) round(x / groupScale). 4 bits: each block of
                                           // 32 holds its even columns first, then its odd ones,
                                           // the order in which packed nibbles unpack; 8 bits:
                                           // in column order, as the weights' bytes are stored
  const std::uint16_t* bfloats = nullptr;  // BF16 weights, for a table with bfloatMatmul and more
                                           // than one row of X: (bfloatRowLength) x rounded to
                                           // BF16; an odd last column is completed with zero
};

// The integer a group's largest |x| is rounded to.
constexpr float kInt8Largest = 127.0f;

// What a group's values are multiplied by before rounding: largestInteger (kInt8Largest) /
// largest, for the group's max |x| `largest`; or 0 when that is not finite (a
// group of zeros, or one so small that the quotient overflows), so that every variant rounds
// such a group to zeros. (Activations.cpp: compiled for baseline x86-64, as everything shared
// by the variant files must be.)
float quantizationStep(float largest, float largestInteger);

// Fills groupSums, groupScales and quantized (sized as above) for products with w.
void prepareActivations(const WeightMatrix& w, const float* x, float* groupSums, float* groupScales,
                        std::int8_t* quantized);
using PrepareActivations = void (*)(const WeightMatrix& w, const float* x, float* groupSums,
                                    float* groupScales, std::int8_t* quantized);

// Row i of n rows of X whose activations lie one after another in each array (x at
// i * w.cols, groupSums and groupScales at i * groups, quantized at i * w.cols,
// bfloats at i * bfloatRowLength(w)).
Activations activationsRow(const WeightMatrix& w, const Activations& rows, std::int64_t i);

// BF16 values of one row of X in Activations::bfloats for w: cols rounded up to even.
std::int64_t bfloatRowLength(const WeightMatrix& w);

// Rows of W that matmulRows packs together; callers cut row ranges at multiples of it, so each
// range is packed once and every packed block is full except at the end of W.
constexpr std::int64_t kMatmulPanelRows = 32;
// Bytes of one packed panel of W: its values laid out for the products and, for affine weights,
// its scales and biases.
std::int64_t matmulPanelBytes(const WeightMatrix& w);
// Packed panels that matmulRows keeps at once, so that each tile of rows of X is read from the
// caches beyond L1 once per block of panels rather than once per panel: as many as fit in
// kMatmulBlockBytes, at least 1 and at most kMatmulMaxBlockPanels. The block takes under half
// of a 1 MB L2 cache (Zen 4 and 5), with room for the tile of X and the next panel's weights:
// two panels of 4-bit weights 4096 columns wide, which halves what eight threads read of X
// from the shared L3 cache; on one thread 256, 384 and 512 KB ran alike.
constexpr std::int64_t kMatmulBlockBytes = 384 * 1024;
constexpr std::int64_t kMatmulMaxBlockPanels = 8;
std::int64_t matmulBlockPanels(const WeightMatrix& w);
// Bytes of `scratch` that matmulRows needs for w: matmulBlockPanels(w) packed panels.
std::int64_t matmulScratchBytes(const WeightMatrix& w);

// y[row] = dot(W[row], x) for rows [begin, end). y is the whole output (w.rows floats).
using MatvecRows = void (*)(const WeightMatrix& w, const Activations& x, float* y, std::int64_t begin,
                            std::int64_t end);
// Rows [begin, end) of W as floats into out, (end - begin, w.cols) row-major.
using DequantizeRows = void (*)(const WeightMatrix& w, std::int64_t begin, std::int64_t end, float* out);
// Y[i][row] = dot(W[row], X[i]) for rows [begin, end) of W and the n rows of X (laid out as
// activationsRow describes). Y is (n, w.rows) row-major. `scratch` is this call's own
// matmulScratchBytes(w) bytes, aligned to 64.
using MatmulRows = void (*)(const WeightMatrix& w, const Activations& x, std::int64_t n, float* y,
                            std::int64_t begin, std::int64_t end, std::byte* scratch);
// One row of X (cols floats) as Activations::bfloats holds it: each x rounded to BF16, to
// nearest even.
using RoundToBfloats = void (*)(const float* x, std::uint16_t* out, std::int64_t cols);
using Dot = float (*)(const float* a, const float* b, std::int64_t n);
using Axpy = void (*)(float a, const float* x, float* y, std::int64_t n);
// Decoding attention of one key/value head for the `rows` query heads of its group, each
// headDim floats, over `positions` cached keys or values in F16, (positions, headDim)
// row-major: scores[r * positions + j] = dot(q[r], keys[j]), and out[r] += sum over j of
// weights[r * positions + j] * values[j]. One call per head, rather than one per position.
using AttentionScores = void (*)(const float* q, std::int64_t rows, const std::uint16_t* keys,
                                 std::int64_t positions, std::int64_t headDim, float* scores);
using AttentionValues = void (*)(const float* weights, std::int64_t rows, const std::uint16_t* values,
                                 std::int64_t positions, std::int64_t headDim, float* out);
// n floats to F16, rounded to nearest even; beyond the F16 range they saturate at +-65504.
using FloatsToHalves = void (*)(const float* in, std::uint16_t* out, std::int64_t n);
using HalvesToFloats = void (*)(const std::uint16_t* in, float* out, std::int64_t n);
// Prompt-fill attention's products of blocks of floats: C (m, n) = A B, or C += A B with
// `accumulate`. A is (m, k), B is (k, n) and C (m, n), each row-major with its rows lda, ldb and
// ldc floats apart.
using BlockProduct = void (*)(const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
                              std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k,
                              bool accumulate);
// `rows` rows of `cols` F16 values, (rows, cols) row-major, as floats transposed: out[j * rows + i]
// is in[i * cols + j] (the cache's keys of a tile, laid out as B of scores = q keys^T).
using HalvesToFloatsTransposed = void (*)(const std::uint16_t* in, std::int64_t rows, std::int64_t cols,
                                          float* out);
// out[i] = x[i] * scale * weight[i] (rmsNorm's last step); out may be x.
using ScaleMultiply = void (*)(const float* x, float scale, const float* weight, float* out, std::int64_t n);
// out[i] = silu(gate[i]) * up[i]; out may be gate or up.
using SiluMul = void (*)(const float* gate, const float* up, float* out, std::int64_t n);

struct KernelTable {
  const char* name;
  // Every product of one process prepares x with the same function, so that a token gives the
  // same bits whether it is decoded or filled with a prompt.
  PrepareActivations prepareActivations;
  MatvecRows matvecRows;
  MatmulRows matmulRows;
  // True when matmulRows multiplies affine weights as integers, which beats dequantizing them
  // for sgemm at any number of rows; otherwise matmul takes sgemm from kBlasMinRows rows on.
  bool integerMatmul;
  // True when matmulRows multiplies BF16 weights as stored with X rounded to BF16
  // (Activations::bfloats, made by roundToBfloats), rather than converting W to floats for
  // sgemm. Rounding moves each x by at most 2^-8 of itself, less than the int8 rounding of x
  // per group that affine products take; decoding (one row of X) multiplies by x itself.
  bool bfloatMatmul;
  RoundToBfloats roundToBfloats;  // null without bfloatMatmul
  DequantizeRows dequantizeRows;
  Dot dot;
  Axpy axpy;
  ScaleMultiply scaleMultiply;
  SiluMul siluMul;
  AttentionScores attentionScores;
  AttentionValues attentionValues;
  FloatsToHalves floatsToHalves;
  HalvesToFloats halvesToFloats;
  // Both set or both null: null takes OpenBLAS sgemm on keys and values converted to floats.
  BlockProduct blockProduct;
  HalvesToFloatsTransposed halvesToFloatsTransposed;
};

void matvecRowsReference(const WeightMatrix& w, const Activations& x, float* y, std::int64_t begin,
                         std::int64_t end);
// Each row of X through matvecRows, a block of rows of W at a time so the block stays in cache.
void matmulRowsByMatvec(MatvecRows matvecRows, const WeightMatrix& w, const Activations& x, std::int64_t n,
                        float* y, std::int64_t begin, std::int64_t end);
void matmulRowsReference(const WeightMatrix& w, const Activations& x, std::int64_t n, float* y,
                         std::int64_t begin, std::int64_t end, std::byte* scratch);
void dequantizeRowsReference(const WeightMatrix& w, std::int64_t begin, std::int64_t end, float* out);
float dotReference(const float* a, const float* b, std::int64_t n);
void axpyReference(float a, const float* x, float* y, std::int64_t n);
void scaleMultiplyReference(const float* x, float scale, const float* weight, float* out, std::int64_t n);
void siluMulReference(const float* gate, const float* up, float* out, std::int64_t n);
void attentionScoresReference(const float* q, std::int64_t rows, const std::uint16_t* keys,
                              std::int64_t positions, std::int64_t headDim, float* scores);
void attentionValuesReference(const float* weights, std::int64_t rows, const std::uint16_t* values,
                              std::int64_t positions, std::int64_t headDim, float* out);
void floatsToHalvesReference(const float* in, std::uint16_t* out, std::int64_t n);
void halvesToFloatsReference(const std::uint16_t* in, float* out, std::int64_t n);

// MatvecAvx2.cpp
void matvecRowsAvx2(const WeightMatrix& w, const Activations& x, float* y, std::int64_t begin,
                    std::int64_t end);
void matmulRowsAvx2(const WeightMatrix& w, const Activations& x, std::int64_t n, float* y, std::int64_t begin,
                    std::int64_t end, std::byte* scratch);  // KernelTable.cpp: matvecRowsAvx2 per row of X
void dequantizeRowsAvx2(const WeightMatrix& w, std::int64_t begin, std::int64_t end, float* out);
void prepareActivationsAvx2(const WeightMatrix& w, const float* x, float* groupSums, float* groupScales,
                            std::int8_t* quantized);
float dotAvx2(const float* a, const float* b, std::int64_t n);  // VectorAvx2.cpp
void axpyAvx2(float a, const float* x, float* y, std::int64_t n);
void scaleMultiplyAvx2(const float* x, float scale, const float* weight, float* out,
                       std::int64_t n);                                            // VectorAvx2.cpp
void siluMulAvx2(const float* gate, const float* up, float* out, std::int64_t n);  // VectorAvx2.cpp
void attentionScoresAvx2(const float* q, std::int64_t rows, const std::uint16_t* keys, std::int64_t positions,
                         std::int64_t headDim, float* scores);  // VectorAvx2.cpp
void attentionValuesAvx2(const float* weights, std::int64_t rows, const std::uint16_t* values,
                         std::int64_t positions, std::int64_t headDim, float* out);  // VectorAvx2.cpp
void floatsToHalvesAvx2(const float* in, std::uint16_t* out, std::int64_t n);        // VectorAvx2.cpp
void halvesToFloatsAvx2(const std::uint16_t* in, float* out, std::int64_t n);        // VectorAvx2.cpp

// MatvecAvx512.cpp
// Affine weights: sixteen rows at a time, with the arithmetic of matmulRowsAvx512 per row, so
// both give the same bits for one row of X.
void matvecRowsAvx512(const WeightMatrix& w, const Activations& x, float* y, std::int64_t begin,
                      std::int64_t end);
// Affine weights: each panel of kMatmulPanelRows rows is unpacked once to bytes laid out for
// VNNI, a block of matmulBlockPanels(w) panels at a time, then each tile of several rows of X is
// multiplied with every panel of the block; other formats go row by row.
void matmulRowsAvx512(const WeightMatrix& w, const Activations& x, std::int64_t n, float* y,
                      std::int64_t begin, std::int64_t end, std::byte* scratch);
void dequantizeRowsAvx512(const WeightMatrix& w, std::int64_t begin, std::int64_t end, float* out);
// prepareActivations in vectors: the same integers and scales; sums added in another order.
void prepareActivationsAvx512(const WeightMatrix& w, const float* x, float* groupSums, float* groupScales,
                              std::int8_t* quantized);

// AttentionAvx512.cpp
void blockProductAvx512(const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
                        std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k, bool accumulate);
void halvesToFloatsTransposedAvx512(const std::uint16_t* in, std::int64_t rows, std::int64_t cols,
                                    float* out);

// MatmulAvx512Bf16.cpp
// BF16 weights with more than one row of X (x.bfloats set): each panel of kMatmulPanelRows rows
// is laid out once for VDPBF16PS and multiplied with several rows of X at a time; anything else
// goes to matmulRowsAvx512.
void matmulRowsAvx512Bf16(const WeightMatrix& w, const Activations& x, std::int64_t n, float* y,
                          std::int64_t begin, std::int64_t end, std::byte* scratch);
void roundToBfloatsAvx512(const float* x, std::uint16_t* out, std::int64_t cols);

// MatmulAvxVnni.cpp
// Affine weights: eight rows at a time, with the arithmetic of matmulRowsAvxVnni per row, so
// both give the same bits for one row of X; other formats go to matvecRowsAvx2.
void matvecRowsAvxVnni(const WeightMatrix& w, const Activations& x, float* y, std::int64_t begin,
                       std::int64_t end);
// Affine weights: each panel of kMatmulPanelRows rows is unpacked once to bytes laid out for
// VPDPBUSD, then multiplied with several rows of X at a time; other formats go row by row.
void matmulRowsAvxVnni(const WeightMatrix& w, const Activations& x, std::int64_t n, float* y,
                       std::int64_t begin, std::int64_t end, std::byte* scratch);

bool cpuHasAvx2Fma();     // AVX2, FMA and F16C
bool cpuHasAvxVnni();     // AVX-VNNI (256-bit) on top of cpuHasAvx2Fma
bool cpuHasAvx512();      // AVX-512 F, BW, VL and VNNI on top of cpuHasAvx2Fma
bool cpuHasAvx512Bf16();  // AVX-512 BF16 on top of cpuHasAvx512
KernelTable referenceKernels();
KernelTable avx2Kernels();        // only when cpuHasAvx2Fma()
KernelTable avxVnniKernels();     // only when cpuHasAvxVnni(): avx2Kernels with integer affine products
KernelTable avx512Kernels();      // only when cpuHasAvx512()
KernelTable avx512Bf16Kernels();  // only when cpuHasAvx512Bf16(): avx512Kernels with BF16 prompt fill
// The fastest table this CPU runs, chosen on first use, unless a ScopedKernels is in place.
const KernelTable& chosenKernels();

// For tests: while it exists, chosenKernels() gives a copy of `table`, so that whole models run
// on each variant the CPU has. Made and destroyed while no kernel runs; not nested.
class ScopedKernels {
 public:
  explicit ScopedKernels(const KernelTable& table);
  ~ScopedKernels();
  ScopedKernels(const ScopedKernels&) = delete;
  ScopedKernels& operator=(const ScopedKernels&) = delete;

 private:
  const KernelTable m_table;
};

}  // namespace mindloom::platform::inference::kernels
