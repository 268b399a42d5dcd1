#include <faiss/IndexFlat.h>

#include <cmath>

#include "bench/vectorstore/LibraryBaselines.h"

namespace semblant::bench {

struct FaissExactIndex::Index {
  explicit Index(int dimension) : flat(dimension) {}
  faiss::IndexFlatIP flat;
};

namespace {

std::vector<float> unitLength(const std::vector<float>& vector) {
  float squares = 0;
  for (const float x : vector) squares += x * x;
  const float norm = std::sqrt(squares);
  std::vector<float> unit(vector);
  for (float& x : unit) x /= norm;
  return unit;
}

}  // namespace

FaissExactIndex::FaissExactIndex(const std::vector<SemblantDocument>& documents) {
  const std::size_t dimension = documents.empty() ? 0 : documents.front().embedding.size();
  m_index = std::make_unique<Index>(static_cast<int>(dimension));
  std::vector<float> matrix;  // (documents, dimension)
  matrix.reserve(documents.size() * dimension);
  for (const SemblantDocument& document : documents)
    matrix.insert(matrix.end(), document.embedding.begin(), document.embedding.end());
  m_index->flat.add(static_cast<faiss::Index::idx_t>(documents.size()), matrix.data());
}

FaissExactIndex::~FaissExactIndex() = default;

std::string FaissExactIndex::version() {
  return std::to_string(FAISS_VERSION_MAJOR) + "." + std::to_string(FAISS_VERSION_MINOR) + "." +
         std::to_string(FAISS_VERSION_PATCH);
}

std::vector<RankedRow> FaissExactIndex::search(const std::vector<float>& query, int k) const {
  const std::vector<float> unit = unitLength(query);
  std::vector<float> scores(static_cast<std::size_t>(k));
  std::vector<faiss::Index::idx_t> labels(static_cast<std::size_t>(k));
  m_index->flat.search(1, unit.data(), k, scores.data(), labels.data());
  std::vector<RankedRow> rows;
  rows.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] >= 0)
      rows.push_back({static_cast<std::size_t>(labels[i]), scores[i]});  // -1: fewer than k stored
  return rows;
}

}  // namespace semblant::bench
