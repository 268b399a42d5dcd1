#include "vectorstore/VectorMath.h"

#include <cblas.h>

#include <cmath>

#include "vectorstore/SemblantError.h"

namespace semblant::VectorMath {

float l2Norm(const std::vector<float>& vector) {
  if (vector.empty()) return 0.0f;
  const float sumOfSquares =
      cblas_sdot(static_cast<blasint>(vector.size()), vector.data(), 1, vector.data(), 1);
  return std::sqrt(sumOfSquares);
}

std::vector<float> normalize(const std::vector<float>& vector) {
  const float norm = l2Norm(vector);
  if (!(norm > 1e-10f)) throw SemblantError::invalidInput("Cannot normalize zero-norm embedding vector");
  std::vector<float> unit(vector.size());
  for (std::size_t i = 0; i < vector.size(); ++i) unit[i] = vector[i] / norm;
  return unit;
}

}  // namespace semblant::VectorMath
