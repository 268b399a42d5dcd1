#include "platform/inference/kernels/KernelTable.h"

#include <cpuid.h>

#include <atomic>
#include <cassert>

namespace mindloom::platform::inference::kernels {
namespace {

// clang's __builtin_cpu_supports does not know "f16c"; the CPU's own feature bit does.
bool cpuHasF16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}

std::atomic<const KernelTable*> g_scopedKernels{nullptr};  // ScopedKernels' table while one exists

}  // namespace

bool cpuHasAvx2Fma() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpuHasF16c();
}

bool cpuHasAvx512() {
  return cpuHasAvx2Fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
}

void matmulRowsReference(const WeightMatrix& w, const Activations& x, std::int64_t n, float* y,
                         std::int64_t begin, std::int64_t end, std::byte*) {
  matmulRowsByMatvec(matvecRowsReference, w, x, n, y, begin, end);
}

void matmulRowsAvx2(const WeightMatrix& w, const Activations& x, std::int64_t n, float* y, std::int64_t begin,
                    std::int64_t end, std::byte*) {
  matmulRowsByMatvec(matvecRowsAvx2, w, x, n, y, begin, end);
}

bool cpuHasAvxVnni() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return cpuHasAvx2Fma() && __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & bit_AVXVNNI) != 0;
}

bool cpuHasAvx512Bf16() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return cpuHasAvx512() && __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & bit_AVX512BF16) != 0;
}

KernelTable referenceKernels() {
  return {"reference",
          prepareActivations,
          matvecRowsReference,
          matmulRowsReference,
          false,
          false,
          nullptr,
          dequantizeRowsReference,
          dotReference,
          axpyReference,
          scaleMultiplyReference,
          siluMulReference,
          attentionScoresReference,
          attentionValuesReference,
          floatsToHalvesReference,
          halvesToFloatsReference,
          nullptr,
          nullptr};
}

KernelTable avx2Kernels() {
  return {"avx2",
          prepareActivationsAvx2,
          matvecRowsAvx2,
          matmulRowsAvx2,
          false,
          false,
          nullptr,
          dequantizeRowsAvx2,
          dotAvx2,
          axpyAvx2,
          scaleMultiplyAvx2,
          siluMulAvx2,
          attentionScoresAvx2,
          attentionValuesAvx2,
          floatsToHalvesAvx2,
          halvesToFloatsAvx2,
          nullptr,
          nullptr};
}

// Affine products as integers in 256-bit vectors, for prompt fill above all: the AVX2 table takes
// sgemm on dequantized tiles there. Activations are prepared as AVX2 prepares them (the same
// integers as every variant).
KernelTable avxVnniKernels() {
  KernelTable table = avx2Kernels();
  table.name = "avxvnni";
  table.matvecRows = matvecRowsAvxVnni;
  table.matmulRows = matmulRowsAvxVnni;
  table.integerMatmul = true;
  return table;
}

// The matrix kernels and prompt-fill attention's products; the vector operations work on
// attention-sized spans, where AVX2 already saturates the loads, and stay AVX2's.
KernelTable avx512Kernels() {
  KernelTable table = avx2Kernels();
  table.name = "avx512";
  table.prepareActivations = prepareActivationsAvx512;
  table.matvecRows = matvecRowsAvx512;
  table.matmulRows = matmulRowsAvx512;
  table.integerMatmul = true;
  table.dequantizeRows = dequantizeRowsAvx512;
  table.blockProduct = blockProductAvx512;
  table.halvesToFloatsTransposed = halvesToFloatsTransposedAvx512;
  return table;
}

// The affine and vector kernels of avx512Kernels; prompt fill with BF16 weights in BF16.
KernelTable avx512Bf16Kernels() {
  KernelTable table = avx512Kernels();
  table.name = "avx512bf16";
  table.matmulRows = matmulRowsAvx512Bf16;
  table.bfloatMatmul = true;
  table.roundToBfloats = roundToBfloatsAvx512;
  return table;
}

const KernelTable& chosenKernels() {
  static const KernelTable table = cpuHasAvx512Bf16() ? avx512Bf16Kernels()
                                   : cpuHasAvx512()   ? avx512Kernels()
                                   : cpuHasAvxVnni()  ? avxVnniKernels()
                                   : cpuHasAvx2Fma()  ? avx2Kernels()
                                                      : referenceKernels();
  const KernelTable* scoped = g_scopedKernels.load(std::memory_order_acquire);
  return scoped ? *scoped : table;
}

ScopedKernels::ScopedKernels(const KernelTable& table) : m_table(table) {
  [[maybe_unused]] const KernelTable* previous =
      g_scopedKernels.exchange(&m_table, std::memory_order_acq_rel);
  assert(!previous && "ScopedKernels do not nest");
}

ScopedKernels::~ScopedKernels() { g_scopedKernels.store(nullptr, std::memory_order_release); }

}  // namespace mindloom::platform::inference::kernels
