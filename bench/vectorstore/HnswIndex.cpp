#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cmath>

#include "bench/vectorstore/LibraryBaselines.h"

namespace semblant::bench {

struct HnswIndex::Index {
  Index(std::size_t dimension, std::size_t capacity, int m, int efConstruction)
      : space(dimension),
        graph(&space, capacity, static_cast<std::size_t>(m), static_cast<std::size_t>(efConstruction)) {}
  hnswlib::InnerProductSpace space;  // distance = 1 - inner product
  hnswlib::HierarchicalNSW<float> graph;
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

HnswIndex::HnswIndex(const std::vector<SemblantDocument>& documents, int m, int efConstruction) {
  const std::size_t dimension = documents.empty() ? 1 : documents.front().embedding.size();
  m_index = std::make_unique<Index>(dimension, std::max<std::size_t>(documents.size(), 1), m, efConstruction);
  for (std::size_t row = 0; row < documents.size(); ++row)
    m_index->graph.addPoint(documents[row].embedding.data(), row);
}

HnswIndex::~HnswIndex() = default;

void HnswIndex::setEf(int ef) { m_index->graph.setEf(static_cast<std::size_t>(ef)); }

std::vector<RankedRow> HnswIndex::search(const std::vector<float>& query, int k) const {
  const std::vector<float> unit = unitLength(query);
  auto found = m_index->graph.searchKnn(unit.data(), static_cast<std::size_t>(k));  // farthest on top
  std::vector<RankedRow> rows(found.size());
  for (std::size_t i = rows.size(); i-- > 0; found.pop())
    rows[i] = {found.top().second, 1.0f - found.top().first};
  return rows;
}

}  // namespace semblant::bench
