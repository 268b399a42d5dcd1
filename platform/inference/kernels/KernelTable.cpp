#include "platform/inference/kernels/KernelTable.h"

namespace mindloom::platform::inference::kernels {

bool cpuHasAvx2Fma() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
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

KernelTable referenceKernels() {
  return {"reference",
          prepareActivations,
          matvecRowsReference,
          matmulRowsReference,
          false,
          dequantizeRowsReference,
          dotReference,
          axpyReference,
          scaleMultiplyReference,
          siluMulReference,
          attentionScoresReference,
          attentionValuesReference,
          floatsToHalvesReference,
          halvesToFloatsReference};
}

KernelTable avx2Kernels() {
  return {"avx2",
          prepareActivationsAvx2,
          matvecRowsAvx2,
          matmulRowsAvx2,
          false,
          dequantizeRowsAvx2,
          dotAvx2,
          axpyAvx2,
          scaleMultiplyAvx2,
          siluMulAvx2,
          attentionScoresAvx2,
          attentionValuesAvx2,
          floatsToHalvesAvx2,
          halvesToFloatsAvx2};
}

// The vector operations work on attention-sized spans, where AVX2 already saturates the loads.
KernelTable avx512Kernels() {
  return {"avx512",
          prepareActivationsAvx512,
          matvecRowsAvx512,
          matmulRowsAvx512,
          true,
          dequantizeRowsAvx512,
          dotAvx2,
          axpyAvx2,
          scaleMultiplyAvx2,
          siluMulAvx2,
          attentionScoresAvx2,
          attentionValuesAvx2,
          floatsToHalvesAvx2,
          halvesToFloatsAvx2};
}

const KernelTable& chosenKernels() {
  static const KernelTable table = cpuHasAvx512()    ? avx512Kernels()
                                   : cpuHasAvx2Fma() ? avx2Kernels()
                                                     : referenceKernels();
  return table;
}

}  // namespace mindloom::platform::inference::kernels
