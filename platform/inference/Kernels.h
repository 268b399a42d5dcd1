#pragma once

// The maths of the model runtime: products with weight matrices as stored in the file, and
// the small vector operations of a decoder layer. Each operation has a scalar reference and,
// where it matters, AVX2+FMA, AVX-VNNI and AVX-512 versions (kernels/); the fastest the CPU supports is
// chosen once at start-up. Results of the variants agree to float rounding, except that the
// SIMD matvec and matmul kernels multiply affine-quantized weights by x rounded to int8 per
// group (integer dot products keep decoding at memory speed and prompt fill near the
// processor's integer peak), which moves a product by at most sum(|s * q|) * max|x| / 254.
// With AVX-512 BF16, matmul with more than one row of X multiplies BF16 weights by x rounded to
// BF16, as BF16 dot products take it, which moves a product by at most sum(|w * x|) / 256.
// Spans must have the sizes stated; a size mismatch is a programmer error (asserted).
// All functions are thread-safe; matvec and matmul use the pool's threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/inference/SafetensorsFormat.h"
#include "platform/inference/ThreadPool.h"
#include "platform/inference/WeightMatrix.h"

namespace mindloom::platform::inference {

// ---- Weight matrices

// y = W x: x has w.cols floats, y has w.rows floats. Parallel over rows; after the first
// call on a thread it allocates nothing.
void matvec(const WeightMatrix& w, std::span<const float> x, std::span<float> y, ThreadPool& pool);

// Y = X W^T, for prompt fill: X is (n, w.cols) row-major, Y is (n, w.rows). With AVX-512 VNNI
// or AVX-VNNI, affine weights are unpacked a panel at a time and multiplied as integers with X rounded as
// matvec rounds it, at any n; with AVX-512 BF16, BF16 weights likewise with X rounded to BF16
// (n > 1; a single row is multiplied as it is).
// Otherwise large n goes through OpenBLAS sgemm on dequantized tiles of W, a tile per work item
// of the pool, each with BLAS held to the thread that runs it; small n through the matvec
// kernels, reading each block of W once for all rows of X.
void matmul(const WeightMatrix& w, std::span<const float> x, std::int64_t n, std::span<float> y,
            ThreadPool& pool);

// One product of matmulSameInput: y = X W^T, with n * w.rows floats.
struct Product {
  const WeightMatrix& w;
  std::span<float> y;
};
constexpr std::size_t kMaxProducts = 4;

// The products of one input with up to kMaxProducts matrices (a layer's query, key and value
// projections; its gate and up projections). When the matrices take their input in the same
// form, X is prepared once and the rows of all of them share one parallel loop, so a small
// matrix does not leave threads idle on its own.
void matmulSameInput(std::span<const Product> products, std::span<const float> x, std::int64_t n,
                     ThreadPool& pool);

// gate = silu(gate) * up, then Y = gate W^T, as siluMul on each row followed by matmul, with
// the same bits. gate and up are (n, w.cols). Where matmul rounds X for its kernels, each row's SwiGLU is
// taken just before the row is rounded, in the same loop: a prompt's gate and up rows of a
// large model are tens of megabytes, which a pass of their own wrote out to memory only for
// the rounding to read them back.
void swigluMatmul(const WeightMatrix& w, std::span<float> gate, std::span<const float> up, std::int64_t n,
                  std::span<float> y, ThreadPool& pool);

// How the rows of a single token's products are dealt out to the pool's threads: the threads
// take panels of rows in this order, each starting at its own share of it, so the rows a thread
// computes follow from the order.
struct RowOrder {
  enum class Kind {
    ProductByProduct,  // the first product's rows, then the second's, ...
    Paired,            // the products have one row count; row r of each together
    // Each product's rows cut into `segments` equal parts: part 0 of every product, then part 1
    // of every product, ...; the thread that computes a part of one product mostly computes
    // that part of the others, as a head's query, key and value rows.
    Interleaved,
  };
  Kind kind = Kind::ProductByProduct;
  std::int64_t segments = 1;  // Interleaved: parts, which divide each product's row count
};

// The rows of the products of one matvecSameInput call, cut into segments, and what to do with
// each segment once its rows are computed. A single token's products end in microseconds, and
// the per-row work that follows them (a head's norm and rotation, SwiGLU, a head's attention)
// is better done by the thread that has the rows in its cache than by one thread after all
// have finished.
struct RowSegments {
  // ProductByProduct: segment s of product m is its rows [s * rows, (s + 1) * rows), and
  // done(m, s) is called for each. Paired: segment s is those rows in all of the products, and
  // done(0, s) is called once per segment. Interleaved: segment s is part s of every product,
  // and done(0, s) is called once per part; `rows` is not used.
  RowOrder order;
  std::int64_t rows = 0;  // per segment, at least 1; each product's last segment may be shorter
  // Called exactly once per segment, on whichever pool thread computed its last rows, while
  // other segments are still being computed; segments finish in any order.
  std::function<void(std::size_t product, std::int64_t segment)> done;
};

// y = W x for up to kMaxProducts matrices and one input vector, as matmulSameInput with n = 1,
// handing each segment of rows to segments.done as soon as it is computed.
void matvecSameInput(std::span<const Product> products, std::span<const float> x, const RowSegments& segments,
                     ThreadPool& pool);

// What each of a pool's `threads` fetches into its cache, while it waits after its part of a
// loop, of a single token's products with `next`: the rows it will compute in them, dealt out in
// `order` as matvecSameInput does (matmulSameInput with n = 1: ProductByProduct). Set before a
// product, it lets the next one start from the cache while the caller works alone in between.
// Nothing, when the matrices are too small for a share per thread.
ThreadPool::PrefetchPlan prefetchPlanFor(std::span<const WeightMatrix* const> next, RowOrder order,
                                         int threads);

// Row `row` of W as w.cols floats (embedding lookup).
void dequantizeRow(const WeightMatrix& w, std::int64_t row, std::span<float> out);

// ---- Vectors

// out = x / sqrt(mean(x^2) + epsilon) * weight; out may be x.
void rmsNorm(std::span<const float> x, std::span<const float> weight, float epsilon, std::span<float> out);
// In place, numerically stable (the maximum is subtracted first).
void softmax(std::span<float> x);
// The largest value, ignoring NaN; -infinity when there is none.
float maximum(std::span<const float> values);
// values[i] = e^(values[i] - shift), for a shift at least every value (the maximum); returns
// their sum. Within a few ulp of std::exp; below e^-87 a value is clamped near 2^-126.
float expShiftedAndSum(std::span<float> values, float shift);
// out = x * factor; out may be x.
void scale(std::span<const float> x, float factor, std::span<float> out);
// out = silu(gate) * up, silu(g) = g / (1 + exp(-g)); out may be gate or up.
void siluMul(std::span<const float> gate, std::span<const float> up, std::span<float> out);
float dot(std::span<const float> a, std::span<const float> b);
// y += a * x.
void axpy(float a, std::span<const float> x, std::span<float> y);

// Attention of one token for the `rows` query heads (headDim floats each, one after another)
// that share a key/value head, over `positions` of its cached keys or values in F16,
// (positions, headDim) row-major: scores (rows, positions) = q keys^T; out (rows, headDim) +=
// weights values.
void attentionScores(const float* q, std::int64_t rows, const std::uint16_t* keys, std::int64_t positions,
                     std::int64_t headDim, float* scores);
void attentionValues(const float* weights, std::int64_t rows, const std::uint16_t* values,
                     std::int64_t positions, std::int64_t headDim, float* out);

// Floats to IEEE half precision, rounded to nearest even; values beyond its range saturate at
// +-65504 rather than become infinities (NaN stays NaN). And back, exactly.
void toHalves(std::span<const float> values, std::span<std::uint16_t> out);
void fromHalves(std::span<const std::uint16_t> halves, std::span<float> out);

// Little-endian F32, F16 or BF16 elements (as in a tensor's bytes) to floats: out.size()
// elements are read from `data`, which need not be aligned.
void toFloat(Dtype dtype, const std::byte* data, std::span<float> out);
// Floats to F16 or BF16 (rounded to nearest even) or F32, written as little-endian bytes.
void fromFloat(std::span<const float> values, Dtype dtype, std::byte* out);

// The kernel set chosen for this CPU: "avx512bf16", "avx512", "avxvnni", "avx2" or "reference".
const char* kernelVariantName();

}  // namespace mindloom::platform::inference
