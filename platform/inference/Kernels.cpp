#include "platform/inference/Kernels.h"

#include <cblas.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/inference/detail/SingleThreadedBlas.h"
#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference {
namespace {

using kernels::chosenKernels;

// Below this many rows of X, matmul streams W once per block of rows through the matvec
// kernels; from here on, dequantizing W into tiles for sgemm pays off. Measured on a
// 14336 x 4096 4-bit matrix with 7 threads (AVX-512): sgemm is 2x slower at 64 rows, even
// at 128 and 1.3x faster at 192.
constexpr std::int64_t kBlasMinRows = 128;
// Floats of W each thread dequantizes at once for sgemm (8 MB), and at most this many rows: a
// tile large enough that sgemm's packing of X, repeated for each tile, stays a small part of
// its work, and small enough to leave several tiles per thread on a layer's matrices.
constexpr std::int64_t kTileFloats = std::int64_t{2} << 20;
constexpr std::int64_t kBlasMaxTileRows = 512;
// Scratch buffers reused across calls, so a token of decoding allocates nothing.
thread_local std::vector<float> t_groupSums;
thread_local std::vector<float> t_groupScales;
thread_local std::vector<std::int8_t> t_quantized;
thread_local std::vector<std::uint16_t> t_bfloats;
thread_local std::vector<float> t_tile;
thread_local std::vector<std::byte> t_matmulScratch;

// `buffer` with at least `size` elements, grown only: a layer's products alternate between its
// widths, and shrinking then growing again would fill the grown part with zeros each time (a
// prompt's rounded X is megabytes). Elements past those the caller writes keep old values.
template <typename T>
T* atLeast(std::vector<T>& buffer, std::int64_t size) {
  if (buffer.size() < static_cast<std::size_t>(size)) buffer.resize(static_cast<std::size_t>(size));
  return buffer.data();
}

// Counts the computed rows of each segment of one matvecSameInput call (RowSegments). Each
// counter has a cache line of its own and carries the number of the call it counts for, so
// nothing is reset between calls: a counter left by an earlier call counts as zero. The same
// thread mostly computes the same rows from one token to the next, so a counter usually stays
// in the cache of the only thread that touches it.
class SegmentTracker {
 public:
  // Starts a call whose products have the given row counts.
  void begin(const RowSegments& segments, std::span<const Product> products) {
    m_segments = &segments;
    const RowOrder::Kind kind = segments.order.kind;
    std::int64_t counters = 0;
    m_segmentTotal = 0;
    for (std::size_t m = 0; m < products.size(); ++m) {
      m_rows[m] = products[m].w.rows;
      m_segmentRows[m] =
          kind == RowOrder::Kind::Interleaved ? products[m].w.rows / segments.order.segments : segments.rows;
      m_segmentTotal += m_segmentRows[m];
      m_firstCounter[m] = kind == RowOrder::Kind::ProductByProduct ? counters : 0;
      const std::int64_t productSegments = (m_rows[m] + m_segmentRows[m] - 1) / m_segmentRows[m];
      counters = kind == RowOrder::Kind::ProductByProduct ? counters + productSegments : productSegments;
    }
    m_productCount = static_cast<std::int64_t>(products.size());
    if (m_capacity < counters) {
      m_counters = std::make_unique<Counter[]>(static_cast<std::size_t>(counters));
      m_capacity = counters;
    }
    ++m_call;
  }

  // Rows [begin, end) of product m are computed: calls done for each segment this completes.
  void computed(std::size_t m, std::int64_t begin, std::int64_t end) {
    const RowOrder::Kind kind = m_segments->order.kind;
    const std::int64_t size = m_segmentRows[m];
    for (std::int64_t segment = begin / size; segment * size < end; ++segment) {
      const std::int64_t segmentBegin = segment * size;
      const std::int64_t segmentEnd = std::min(m_rows[m], segmentBegin + size);
      const std::int64_t rows = std::min(end, segmentEnd) - std::max(begin, segmentBegin);
      const std::int64_t total = kind == RowOrder::Kind::ProductByProduct ? segmentEnd - segmentBegin
                                 : kind == RowOrder::Kind::Paired
                                     ? (segmentEnd - segmentBegin) * m_productCount
                                     : m_segmentTotal;
      if (add(m_firstCounter[m] + segment, rows) == total)
        m_segments->done(kind == RowOrder::Kind::ProductByProduct ? m : 0, segment);
    }
  }

 private:
  static constexpr int kRowBits = 24;  // rows per segment and call; the call number above them
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> word{0};
  };

  // Adds to a counter, returns its new count of rows.
  std::int64_t add(std::int64_t counter, std::int64_t rows) {
    std::atomic<std::uint64_t>& word = m_counters[static_cast<std::size_t>(counter)].word;
    std::uint64_t old = word.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t done = (old >> kRowBits) == m_call ? old & ((1u << kRowBits) - 1) : 0;
      const std::uint64_t now = m_call << kRowBits | (done + static_cast<std::uint64_t>(rows));
      // acq_rel: the thread that completes a segment sees the rows the others wrote.
      if (word.compare_exchange_weak(old, now, std::memory_order_acq_rel, std::memory_order_relaxed))
        return static_cast<std::int64_t>(now & ((1u << kRowBits) - 1));
    }
  }

  const RowSegments* m_segments = nullptr;
  std::array<std::int64_t, kMaxProducts> m_rows{};
  std::array<std::int64_t, kMaxProducts> m_segmentRows{};
  std::int64_t m_segmentTotal = 0;  // rows of an Interleaved segment, over all products
  std::array<std::int64_t, kMaxProducts> m_firstCounter{};
  std::int64_t m_productCount = 0;
  std::unique_ptr<Counter[]> m_counters;
  std::int64_t m_capacity = 0;
  std::uint64_t m_call = 0;
};
thread_local SegmentTracker t_segmentTracker;
// Panels a thread claims from its own share at once: one call of the kernel for several panels
// saves its start-up (fetching the first block) and keeps the claims rare, while a slow thread
// still leaves most of its share to be taken from the back.
constexpr std::int64_t kDecodePanelsAtOnce = 4;

// From this many rows of X on, the rows are prepared on the pool's threads rather than on
// the caller's alone (a prompt chunk of 512 rows of 14336 columns takes milliseconds).
constexpr std::int64_t kParallelPrepareRows = 16;

// Whether matmul's kernels multiply w in its own format at any number of rows (rather than
// through sgemm from kBlasMinRows rows on).
bool ownMatmul(const WeightMatrix& w) {
  return (w.format == WeightFormat::Affine && chosenKernels().integerMatmul) ||
         (w.format == WeightFormat::BF16 && chosenKernels().bfloatMatmul);
}

// The n rows of X, prepared for the matvec kernels (KernelTable.h, Activations) in the calling
// thread's scratch buffers; workers read them through the pointers kept here.
// With `makeRow`, each row of X is first made by makeRow(i, i + 1) in the same loop, just before
// it is prepared, while it is in the cache; only where X is prepared (affine weights, or BF16
// ones with bfloatMatmul and n > 1).
class PreparedRows {
 public:
  PreparedRows(const WeightMatrix& w, const float* x, std::int64_t n, ThreadPool& pool,
               const ThreadPool::LoopBody* makeRow = nullptr)
      : m_rows{x} {
    if (w.format == WeightFormat::BF16 && n > 1 && chosenKernels().bfloatMatmul) {
      std::uint16_t* bfloats = atLeast(t_bfloats, n * kernels::bfloatRowLength(w));
      m_rows.bfloats = bfloats;
      const kernels::RoundToBfloats round = chosenKernels().roundToBfloats;
      const auto prepare = [&w, x, bfloats, round, makeRow](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
          if (makeRow) (*makeRow)(i, i + 1);
          round(x + i * w.cols, bfloats + i * kernels::bfloatRowLength(w), w.cols);
        }
      };
      if (n >= kParallelPrepareRows)
        pool.parallelFor(n, prepare);
      else
        prepare(0, n);
      return;
    }
    if (w.format != WeightFormat::Affine) return;
    const std::int64_t groups = w.cols / w.groupSize;
    std::int8_t* quantized = atLeast(t_quantized, n * w.cols);
    float* sums = atLeast(t_groupSums, n * groups);
    float* scales = atLeast(t_groupScales, n * groups);
    m_rows = {x, sums, scales, quantized};
    const kernels::PrepareActivations prepareRow = chosenKernels().prepareActivations;
    const auto prepare = [&w, groups, x, sums, scales, quantized, prepareRow, makeRow](std::int64_t begin,
                                                                                       std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) {
        if (makeRow) (*makeRow)(i, i + 1);
        prepareRow(w, x + i * w.cols, sums + i * groups, scales + i * groups, quantized + i * w.cols);
      }
    };
    if (n >= kParallelPrepareRows)
      pool.parallelFor(n, prepare);
    else
      prepare(0, n);
  }

  const kernels::Activations& rows() const { return m_rows; }

 private:
  kernels::Activations m_rows;
};

// One row of X (decoding) times several matrices. A product streams the weights once and is
// over in microseconds for a small model, so the split must cost little: each thread takes one
// contiguous share of the panels (the kernels fetch ahead within it) and claims them from the
// front, a few at a time, from a counter of its own. A thread that finishes early takes half
// of what is left at the back of another's share, away from what its owner has fetched, and
// works through it as its own, so a thread the system delays is covered without cutting every
// product into small pieces.
// A single token's products cut into panels of kMatmulPanelRows rows in one numbering, in the
// order given (RowOrder): product after product; paired, a panel standing for its rows in each
// product, so that one thread computes the matching rows of all (the gate and up rows that
// SwiGLU combines); or interleaved, part after part, each part's rows of every product in turn.
// The pool deals them out in one contiguous share per thread (ThreadPool::parallelForItems).
class DecodePanels {
 public:
  DecodePanels(std::span<const WeightMatrix* const> matrices, RowOrder order)
      : m_matrices(matrices),
        m_kind(order.kind),
        m_parts(m_kind == RowOrder::Kind::Interleaved ? order.segments : 1) {
    // Panels are kMatmulPanelRows rows, or a multiple where a share's word could not count them.
    std::int64_t rows = 0;
    for (const WeightMatrix* w : matrices) rows = m_kind == RowOrder::Kind::Paired ? w->rows : rows + w->rows;
    assert(m_parts >= 1 && m_parts * kMaxProducts < ThreadPool::kMaxItems / 2);
    const std::int64_t rowsPerWord =
        kernels::kMatmulPanelRows * (ThreadPool::kMaxItems - kMaxProducts * m_parts);
    m_panelRows = kernels::kMatmulPanelRows * ((rows + rowsPerWord - 1) / rowsPerWord);
    m_panelRows = std::max(m_panelRows, kernels::kMatmulPanelRows);
    for (std::size_t m = 0; m < matrices.size(); ++m) {
      assert(matrices[m]->rows % m_parts == 0 && "an interleaved part divides each product's rows");
      m_partRows[m] = matrices[m]->rows / m_parts;
      m_firstPanel[m + 1] = m_kind == RowOrder::Kind::Paired
                                ? 0
                                : m_firstPanel[m] + (m_partRows[m] + m_panelRows - 1) / m_panelRows;
    }
    m_partPanels = m_kind == RowOrder::Kind::Paired ? (matrices.front()->rows + m_panelRows - 1) / m_panelRows
                                                    : m_firstPanel[matrices.size()];
  }

  std::int64_t count() const { return m_partPanels * m_parts; }

  // Calls rows(m, rowBegin, rowEnd) for the rows of each product within panels [first, end).
  template <typename Rows>
  void forEachRange(std::int64_t first, std::int64_t end, Rows rows) const {
    if (m_kind == RowOrder::Kind::Paired) {
      for (std::size_t m = 0; m < m_matrices.size(); ++m)
        rows(m, first * m_panelRows, std::min(m_matrices[m]->rows, end * m_panelRows));
      return;
    }
    while (first < end) {
      const std::int64_t part = first / m_partPanels;
      const std::int64_t partFirst = part * m_partPanels;
      std::size_t m = 0;
      while (first - partFirst >= m_firstPanel[m + 1]) ++m;
      const std::int64_t last = std::min(end, partFirst + m_firstPanel[m + 1]);
      const std::int64_t partBegin = part * m_partRows[m], partEnd = partBegin + m_partRows[m];
      rows(m, partBegin + (first - partFirst - m_firstPanel[m]) * m_panelRows,
           std::min(partEnd, partBegin + (last - partFirst - m_firstPanel[m]) * m_panelRows));
      first = last;
    }
  }

 private:
  std::span<const WeightMatrix* const> m_matrices;
  RowOrder::Kind m_kind;
  std::int64_t m_parts;  // 1 unless interleaved
  std::int64_t m_panelRows = kernels::kMatmulPanelRows;
  std::array<std::int64_t, kMaxProducts> m_partRows{};
  std::array<std::int64_t, kMaxProducts + 1> m_firstPanel{};  // within a part
  std::int64_t m_partPanels = 0;
};

// With a tracker, each range of rows computed is reported to it; `firstProduct` is the index
// of products[0] in the tracker's call.
void vectorProducts(std::span<const Product> products, const kernels::Activations& x, ThreadPool& pool,
                    SegmentTracker* tracker = nullptr, std::size_t firstProduct = 0, RowOrder order = {}) {
  std::array<const WeightMatrix*, kMaxProducts> matrices{};
  for (std::size_t m = 0; m < products.size(); ++m) matrices[m] = &products[m].w;
  const DecodePanels panels(std::span<const WeightMatrix* const>(matrices.data(), products.size()), order);
  const kernels::MatvecRows matvecRows = chosenKernels().matvecRows;
  pool.parallelForItems(panels.count(), kDecodePanelsAtOnce, [&](std::int64_t first, std::int64_t end) {
    panels.forEachRange(first, end, [&](std::size_t m, std::int64_t rowBegin, std::int64_t rowEnd) {
      matvecRows(products[m].w, x, products[m].y.data(), rowBegin, rowEnd);
      if (tracker) tracker->computed(firstProduct + m, rowBegin, rowEnd);
    });
  });
}

// Products of prepared rows of X with several matrices in one loop of the pool. Work items
// are panels of kMatmulPanelRows rows of W, and, when a matrix has too few panels to keep
// every thread busy, parts of X as well.
void productsOfPrepared(std::span<const Product> products, const PreparedRows& prepared, std::int64_t n,
                        ThreadPool& pool) {
  constexpr std::int64_t kPanel = kernels::kMatmulPanelRows;
  struct Job {
    std::int64_t panels, xParts, xPartRows, firstItem;
  };
  std::array<Job, kMaxProducts> jobs{};
  std::int64_t items = 0, totalPanels = 0;
  for (const Product& product : products) totalPanels += (product.w.rows + kPanel - 1) / kPanel;
  // Several items per thread, so that a thread the system delays is covered by the others.
  const std::int64_t wantedItems = std::int64_t{8} * pool.threadCount();
  for (std::size_t m = 0; m < products.size(); ++m) {
    Job& job = jobs[m];
    job.panels = (products[m].w.rows + kPanel - 1) / kPanel;
    // Splitting X repeats the unpacking of each panel, so only as far as needed, and never
    // below a few tiles of rows.
    const std::int64_t parts = n < 64 ? 1 : std::min((wantedItems + totalPanels - 1) / totalPanels, n / 32);
    job.xParts = std::max<std::int64_t>(1, parts);
    job.xPartRows = (n + job.xParts - 1) / job.xParts;
    job.xParts = (n + job.xPartRows - 1) / job.xPartRows;
    job.firstItem = items;
    items += job.panels * job.xParts;
  }
  const kernels::KernelTable& table = chosenKernels();
  const auto compute = [&](std::int64_t begin, std::int64_t end) {
    std::size_t m = 0;
    for (std::int64_t item = begin; item < end;) {
      while (item >= jobs[m].firstItem + jobs[m].panels * jobs[m].xParts) ++m;
      const Job& job = jobs[m];
      const WeightMatrix& w = products[m].w;
      float* y = products[m].y.data();
      // Consecutive items of one panel are one call, so the panel is unpacked once; with X
      // whole, consecutive panels are one call, so the kernel can keep several in cache.
      const std::int64_t local = item - job.firstItem;
      const std::int64_t panel = local / job.xParts;
      const std::int64_t firstPart = local % job.xParts;
      const std::int64_t lastPart = std::min(job.xParts, firstPart + (end - item));
      const std::int64_t lastPanel = job.xParts == 1 ? std::min(job.panels, panel + (end - item)) : panel + 1;
      const std::int64_t rowBegin = panel * kPanel, rowEnd = std::min(w.rows, lastPanel * kPanel);
      const std::int64_t xBegin = firstPart * job.xPartRows, xEnd = std::min(n, lastPart * job.xPartRows);
      if (n == 1) {
        table.matvecRows(w, prepared.rows(), y, rowBegin, rowEnd);
      } else {
        const auto scratchBytes = static_cast<std::size_t>(kernels::matmulScratchBytes(w)) + 64;
        if (t_matmulScratch.size() < scratchBytes) t_matmulScratch.resize(scratchBytes);
        auto* scratch = t_matmulScratch.data();
        scratch += (64 - reinterpret_cast<std::uintptr_t>(scratch) % 64) % 64;
        table.matmulRows(w, kernels::activationsRow(w, prepared.rows(), xBegin), xEnd - xBegin,
                         y + xBegin * w.rows, rowBegin, rowEnd, scratch);
      }
      item += job.xParts == 1 ? lastPanel - panel : lastPart - firstPart;
    }
  };
  if (n == 1 || items > ThreadPool::kMaxItems) return pool.parallelFor(items, compute);
  // Each thread starts on an even share of the items and claims a block of panels (or a panel
  // with all its parts of X) at a time, and one that runs out takes half of what another has
  // left: the threads end within a block of each other, where chunks of a fixed share of the
  // items (28 panels, some 20 ms, of an 8B model's gate projection for 1,500 tokens on 8
  // threads) could leave some idle for most of one.
  std::int64_t claim = kernels::kMatmulMaxBlockPanels;
  for (std::size_t m = 0; m < products.size(); ++m)
    claim = std::min(claim, jobs[m].xParts == 1 ? kernels::matmulBlockPanels(products[m].w) : jobs[m].xParts);
  pool.parallelForItems(items, claim, compute);
}

// e^x for x <= 0, to a few ulp: 2^k e^r with k = round(x / ln 2) and a polynomial for e^r on
// |r| <= ln 2 / 2, in branch-free float arithmetic that vectorizes. Below -87 the result is
// clamped near 2^-126, which is nothing beside a maximum's e^0 = 1.
inline float expNonPositive(float x) {
  x = std::max(x, -87.0f);
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer in the low bits
  const float shifted = x * 1.44269504088896341f + kRound;
  const float k = shifted - kRound;
  const float r = (x - k * 0.693359375f) + k * 2.12194440e-4f;  // x - k ln 2 in two parts
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const std::int32_t exponent =
      (std::bit_cast<std::int32_t>(shifted) - std::bit_cast<std::int32_t>(kRound) + 127) << 23;
  return p * std::bit_cast<float>(exponent);
}

// Softmax rows (attention tiles, a vocabulary of logits) spent most of their time in scalar
// calls of std::exp and std::max_element; these two run 16 lanes in fixed-length inner loops,
// which GCC vectorizes at -O2 without reassociating a float reduction. The clones give AVX-512
// and AVX2 machines their vector width; the library itself builds for baseline x86-64.

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) float expAndSum(
    float* row, std::int64_t count, float shift) {
  constexpr int kLanes = 16;
  float lanes[kLanes] = {};
  std::int64_t j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    for (int lane = 0; lane < kLanes; ++lane) {
      row[j + lane] = expNonPositive(row[j + lane] - shift);
      lanes[lane] += row[j + lane];
    }
  }
  float sum = 0.0f;
  for (; j < count; ++j) sum += (row[j] = expNonPositive(row[j] - shift));
  for (const float lane : lanes) sum += lane;
  return sum;
}

// Written in GCC's vector type: the loop of lanes as in expAndSum stayed a scalar chain of
// maxss here, one value per step, and took twice as long as the exponentials.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) float largest(
    const float* row, std::int64_t count) {
  constexpr int kLanes = 16;
  using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  Lanes lanes = {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
                 kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
  std::int64_t j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    Lanes values;
    std::memcpy(&values, row + j, sizeof values);
    lanes = lanes < values ? values : lanes;  // as std::max: a NaN value leaves the lane as it was
  }
  float result = kNone;
  for (; j < count; ++j) result = std::max(result, row[j]);
  for (int lane = 0; lane < kLanes; ++lane) result = std::max(result, lanes[lane]);
  return result;
}

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void scaled(
    const float* x, float factor, float* out, std::int64_t count) {
  constexpr int kLanes = 16;
  using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));
  std::int64_t j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    Lanes values;
    std::memcpy(&values, x + j, sizeof values);
    values *= factor;
    std::memcpy(out + j, &values, sizeof values);
  }
  for (; j < count; ++j) out[j] = x[j] * factor;
}

bool isFloatAligned(const std::byte* data) {
  return reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0;
}

// Y = X W^T through OpenBLAS sgemm on dequantized tiles of W, for each product: the tiles are
// the pool's work items, each dequantized by the thread that multiplies it with a
// single-threaded sgemm, so that BLAS never runs threads of its own beside the pool's.
void matmulBlas(std::span<const Product> products, std::span<const float> x, std::int64_t n,
                ThreadPool& pool) {
  struct Tiles {
    std::int64_t rows, first;  // rows per tile; the product's first work item
  };
  std::array<Tiles, kMaxProducts + 1> tiles{};
  std::int64_t items = 0;
  for (std::size_t m = 0; m < products.size(); ++m) {
    const WeightMatrix& w = products[m].w;
    // Tiles of equal size: a small last tile would run at sgemm's slow speed.
    const std::int64_t largest = std::clamp<std::int64_t>(kTileFloats / w.cols, 1, kBlasMaxTileRows);
    const std::int64_t count = (w.rows + largest - 1) / largest;
    tiles[m] = {count == 0 ? 0 : (w.rows + count - 1) / count, items};
    items += count;
  }
  tiles[products.size()].first = items;
  const detail::SingleThreadedBlas singleThreaded;
  pool.parallelFor(items, [&](std::int64_t begin, std::int64_t end) {
    std::size_t m = 0;
    for (std::int64_t item = begin; item < end; ++item) {
      while (item >= tiles[m + 1].first) ++m;
      const WeightMatrix& w = products[m].w;
      const std::int64_t rowBegin = (item - tiles[m].first) * tiles[m].rows;
      const std::int64_t rows = std::min(tiles[m].rows, w.rows - rowBegin);
      const float* tile = nullptr;
      if (w.format == WeightFormat::F32 && isFloatAligned(w.data)) {
        tile = reinterpret_cast<const float*>(w.data) + rowBegin * w.cols;
      } else {
        float* dequantized = atLeast(t_tile, tiles[m].rows * w.cols);
        chosenKernels().dequantizeRows(w, rowBegin, rowBegin + rows, dequantized);
        tile = dequantized;
      }
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(n),
                  static_cast<blasint>(rows), static_cast<blasint>(w.cols), 1.0f, x.data(),
                  static_cast<blasint>(w.cols), tile, static_cast<blasint>(w.cols), 0.0f,
                  products[m].y.data() + rowBegin, static_cast<blasint>(w.rows));
    }
  });
}

bool sameInputLayout(const WeightMatrix& a, const WeightMatrix& b) {
  return a.format == b.format && a.cols == b.cols && a.bits == b.bits && a.groupSize == b.groupSize;
}

}  // namespace

// ---- Weight matrices

void matvec(const WeightMatrix& w, std::span<const float> x, std::span<float> y, ThreadPool& pool) {
  assert(static_cast<std::int64_t>(x.size()) == w.cols && static_cast<std::int64_t>(y.size()) == w.rows);
  const Product product{w, y};
  matmulSameInput(std::span(&product, 1), x, 1, pool);
}

void matmul(const WeightMatrix& w, std::span<const float> x, std::int64_t n, std::span<float> y,
            ThreadPool& pool) {
  const Product product{w, y};
  matmulSameInput(std::span(&product, 1), x, n, pool);
}

void matmulSameInput(std::span<const Product> products, std::span<const float> x, std::int64_t n,
                     ThreadPool& pool) {
  assert(!products.empty() && products.size() <= kMaxProducts);
  for ([[maybe_unused]] const Product& product : products)
    assert(static_cast<std::int64_t>(x.size()) == n * product.w.cols &&
           static_cast<std::int64_t>(product.y.size()) == n * product.w.rows);
  if (n <= 0) return;
  const WeightMatrix& first = products.front().w;
  bool shared = true;
  for (const Product& product : products) shared = shared && sameInputLayout(product.w, first);
  if (!shared) {  // prepared differently: one product at a time
    for (const Product& product : products) matmulSameInput(std::span(&product, 1), x, n, pool);
    return;
  }
  if (n >= kBlasMinRows && first.cols > 0 && !ownMatmul(first)) {
    matmulBlas(products, x, n, pool);
    return;
  }
  const PreparedRows prepared(first, x.data(), n, pool);
  if (n == 1)
    vectorProducts(products, prepared.rows(), pool);
  else
    productsOfPrepared(products, prepared, n, pool);
}

void swigluMatmul(const WeightMatrix& w, std::span<float> gate, std::span<const float> up, std::int64_t n,
                  std::span<float> y, ThreadPool& pool) {
  assert(static_cast<std::int64_t>(gate.size()) == n * w.cols && up.size() == gate.size() &&
         static_cast<std::int64_t>(y.size()) == n * w.rows);
  const std::size_t width = static_cast<std::size_t>(w.cols);
  // Row by row, so that the bits do not depend on how the rows are shared out.
  const auto swiglu = [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const std::size_t offset = static_cast<std::size_t>(i) * width;
      siluMul(gate.subspan(offset, width), up.subspan(offset, width), gate.subspan(offset, width));
    }
  };
  const bool prepared = (w.format == WeightFormat::Affine && chosenKernels().integerMatmul) ||
                        (w.format == WeightFormat::BF16 && chosenKernels().bfloatMatmul);
  if (n <= 1 || !prepared) {
    if (n >= kParallelPrepareRows)
      pool.parallelFor(n, swiglu);
    else
      swiglu(0, n);
    matmul(w, gate, n, y, pool);
    return;
  }
  const ThreadPool::LoopBody makeRow(swiglu);
  const PreparedRows rows(w, gate.data(), n, pool, &makeRow);
  const Product product{w, y};
  productsOfPrepared(std::span(&product, 1), rows, n, pool);
}

void matvecSameInput(std::span<const Product> products, std::span<const float> x, const RowSegments& segments,
                     ThreadPool& pool) {
  [[maybe_unused]] const bool interleaved = segments.order.kind == RowOrder::Kind::Interleaved;
  assert(!products.empty() && products.size() <= kMaxProducts && segments.done &&
         (interleaved ? segments.order.segments >= 1
                      : segments.rows >= 1 && segments.rows < (std::int64_t{1} << 24)));
  for ([[maybe_unused]] const Product& product : products)
    assert(static_cast<std::int64_t>(x.size()) == product.w.cols &&
           static_cast<std::int64_t>(product.y.size()) == product.w.rows &&
           (segments.order.kind != RowOrder::Kind::Paired || product.w.rows == products.front().w.rows) &&
           (!interleaved || (product.w.rows % segments.order.segments == 0 &&
                             product.w.rows / segments.order.segments < (std::int64_t{1} << 24))));
  SegmentTracker& tracker = t_segmentTracker;
  tracker.begin(segments, products);
  const WeightMatrix& first = products.front().w;
  bool shared = true;
  for (const Product& product : products) shared = shared && sameInputLayout(product.w, first);
  if (shared) {
    const PreparedRows prepared(first, x.data(), 1, pool);
    vectorProducts(products, prepared.rows(), pool, &tracker, 0, segments.order);
    return;
  }
  for (std::size_t m = 0; m < products.size(); ++m) {  // prepared differently: one product at a time
    const PreparedRows prepared(products[m].w, x.data(), 1, pool);
    RowOrder order = segments.order;
    if (order.kind == RowOrder::Kind::Paired) order = {};  // one product: its rows in order
    vectorProducts(products.subspan(m, 1), prepared.rows(), pool, &tracker, m, order);
  }
}

ThreadPool::PrefetchPlan prefetchPlanFor(std::span<const WeightMatrix* const> next, RowOrder order,
                                         int threads) {
  assert(!next.empty() && next.size() <= kMaxProducts);
  ThreadPool::PrefetchPlan plan(threads);
  const DecodePanels panels(next, order);
  // Thread t starts on the t-th of `threads` equal shares of the panels; with fewer panels than
  // threads, the matrices are too small to be worth fetching ahead.
  const std::int64_t count = panels.count();
  if (count < threads) return plan;
  for (int thread = 1; thread < threads; ++thread) {
    panels.forEachRange(count * thread / threads, count * (thread + 1) / threads,
                        [&](std::size_t m, std::int64_t rowBegin, std::int64_t rowEnd) {
                          const WeightMatrix& w = *next[m];
                          if (rowBegin >= rowEnd) return;
                          const auto rows = [&](const std::byte* tensor, std::int64_t rowBytes) {
                            if (tensor)
                              plan.add(thread, {tensor + rowBegin * rowBytes,
                                                static_cast<std::size_t>((rowEnd - rowBegin) * rowBytes)});
                          };
                          if (w.format == WeightFormat::Affine) {
                            const std::int64_t scaleBytes = w.scaleDtype == Dtype::F32 ? 4 : 2;
                            rows(w.data, w.cols * w.bits / 8);
                            rows(w.scales, w.cols / w.groupSize * scaleBytes);
                            rows(w.biases, w.cols / w.groupSize * scaleBytes);
                          } else {
                            rows(w.data, w.cols * (w.format == WeightFormat::F32 ? 4 : 2));
                          }
                        });
  }
  return plan;
}

void dequantizeRow(const WeightMatrix& w, std::int64_t row, std::span<float> out) {
  assert(row >= 0 && row < w.rows && static_cast<std::int64_t>(out.size()) == w.cols);
  chosenKernels().dequantizeRows(w, row, row + 1, out.data());
}

// ---- Vectors

void rmsNorm(std::span<const float> x, std::span<const float> weight, float epsilon, std::span<float> out) {
  assert(weight.size() == x.size() && out.size() == x.size());
  const auto n = static_cast<std::int64_t>(x.size());
  const float meanSquare = n == 0 ? 0.0f : chosenKernels().dot(x.data(), x.data(), n) / static_cast<float>(n);
  const float scale = 1.0f / std::sqrt(meanSquare + epsilon);
  chosenKernels().scaleMultiply(x.data(), scale, weight.data(), out.data(), n);
}

float maximum(std::span<const float> values) {
  return largest(values.data(), static_cast<std::int64_t>(values.size()));
}

void scale(std::span<const float> x, float factor, std::span<float> out) {
  assert(out.size() == x.size());
  scaled(x.data(), factor, out.data(), static_cast<std::int64_t>(x.size()));
}

float expShiftedAndSum(std::span<float> values, float shift) {
  return expAndSum(values.data(), static_cast<std::int64_t>(values.size()), shift);
}

void softmax(std::span<float> x) {
  if (x.empty()) return;
  const float maximum = *std::max_element(x.begin(), x.end());
  float sum = 0.0f;
  for (float& value : x) {
    value = std::exp(value - maximum);
    sum += value;
  }
  const float inverse = 1.0f / sum;
  for (float& value : x) value *= inverse;
}

void siluMul(std::span<const float> gate, std::span<const float> up, std::span<float> out) {
  assert(up.size() == gate.size() && out.size() == gate.size());
  chosenKernels().siluMul(gate.data(), up.data(), out.data(), static_cast<std::int64_t>(gate.size()));
}

float dot(std::span<const float> a, std::span<const float> b) {
  assert(a.size() == b.size());
  return chosenKernels().dot(a.data(), b.data(), static_cast<std::int64_t>(a.size()));
}

void axpy(float a, std::span<const float> x, std::span<float> y) {
  assert(x.size() == y.size());
  chosenKernels().axpy(a, x.data(), y.data(), static_cast<std::int64_t>(x.size()));
}

void attentionScores(const float* q, std::int64_t rows, const std::uint16_t* keys, std::int64_t positions,
                     std::int64_t headDim, float* scores) {
  chosenKernels().attentionScores(q, rows, keys, positions, headDim, scores);
}

void attentionValues(const float* weights, std::int64_t rows, const std::uint16_t* values,
                     std::int64_t positions, std::int64_t headDim, float* out) {
  chosenKernels().attentionValues(weights, rows, values, positions, headDim, out);
}

void toHalves(std::span<const float> values, std::span<std::uint16_t> out) {
  assert(out.size() == values.size());
  chosenKernels().floatsToHalves(values.data(), out.data(), static_cast<std::int64_t>(values.size()));
}

void fromHalves(std::span<const std::uint16_t> halves, std::span<float> out) {
  assert(out.size() == halves.size());
  chosenKernels().halvesToFloats(halves.data(), out.data(), static_cast<std::int64_t>(halves.size()));
}

void toFloat(Dtype dtype, const std::byte* data, std::span<float> out) {
  assert(isFloatDtype(dtype));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = loadFloat(dtype, data, i);
}

void fromFloat(std::span<const float> values, Dtype dtype, std::byte* out) {
  assert(isFloatDtype(dtype));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (dtype == Dtype::F32) {
      std::memcpy(out + i * 4, &values[i], 4);
    } else {
      const std::uint16_t half = dtype == Dtype::F16 ? floatToFloat16(values[i]) : floatToBfloat16(values[i]);
      std::memcpy(out + i * 2, &half, 2);
    }
  }
}

const char* kernelVariantName() { return chosenKernels().name; }

}  // namespace mindloom::platform::inference
