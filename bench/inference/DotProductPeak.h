#pragma once

#include <optional>

namespace mindloom::bench {

// The most int8 multiply-adds this processor's dot-product instruction can do, measured on
// `threads` threads at once (all cores busy run at a lower clock than one): independent chains
// of VPDPBUSD, 512-bit where AVX512_VNNI is there, else 256-bit with AVX-VNNI. A fill product
// of 4- or 8-bit weights on int8 activations cannot run faster than this, whoever writes it, so
// it tells how much room a kernel has left. Nothing when the processor has neither instruction.
struct DotProductPeak {
  const char* instruction;  // "vpdpbusd zmm" or "vpdpbusd ymm"
  double gigaOps;           // per second, a multiply and an add counted as two operations
};
std::optional<DotProductPeak> measureDotProductPeak(int threads);

}  // namespace mindloom::bench
