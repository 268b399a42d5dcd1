#pragma once

// Private to platform/inference: OpenBLAS held to one thread while the pool runs its products.

#include <cblas.h>

namespace mindloom::platform::inference::detail {

// OpenBLAS splits a product over threads of its own, which would run beside the pool's (and
// spin idle there between calls). The products here run one per pool thread already; they
// are made single-threaded for the loop and the setting is put back.
class SingleThreadedBlas {
 public:
  SingleThreadedBlas() : m_previous(openblas_get_num_threads()) {
    if (m_previous != 1) openblas_set_num_threads(1);
  }
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;
  ~SingleThreadedBlas() {
    if (m_previous != 1) openblas_set_num_threads(m_previous);
  }

 private:
  const int m_previous;
};

}  // namespace mindloom::platform::inference::detail
