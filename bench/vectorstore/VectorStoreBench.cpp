// Vector, keyword and hybrid search of one realistic store, against two kinds of baseline:
//   naive      what a user would write by hand: a scalar dot-product loop with
//              std::partial_sort, and a textbook map-based BM25 that scores every document;
//   libraries  what a user would pick instead: SQLite FTS5 with bm25() for keywords, FAISS
//              IndexFlatIP for exact vectors, the two fused by our hybrid rule, and hnswlib
//              (approximate, so its recall@10 is reported beside its time).
// Every workload first checks that both sides give the same answer (within float ties, or for
// FTS5 within its slightly different BM25); then everything is timed in this one process and
// a table of ratios (baseline time / our time) closes the output.
//
//   vectorstore_bench [--benchmark_min_time=0.5]
//
// Our vector search runs one OpenBLAS sgemv on OpenBLAS's threads (OPENBLAS_NUM_THREADS, by
// default one per core); the exact vector and hybrid workloads run at that count and at one
// thread, with FAISS's OpenMP set to the same count each time.

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "bench/vectorstore/LibraryBaselines.h"
#include "vectorstore/BM25Index.h"
#include "vectorstore/BM25SearchEngine.h"
#include "vectorstore/HybridSearchEngine.h"
#include "vectorstore/SemblantEmbedder.h"
#include "vectorstore/SemblantStorage.h"
#include "vectorstore/VectorMath.h"
#include "vectorstore/VectorSearchEngine.h"

namespace {

using namespace semblant;

constexpr int kDocuments = 20000;
constexpr int kDimension = 256;
constexpr int kResults = 10;
constexpr float kHybridWeight = 0.5f;        // the configuration's default vector weight
constexpr float kBm25Normalization = 10.0f;  // and its BM25 normalisation factor
constexpr int kRecallQueries = 200;          // query vectors over which hnswlib's recall is averaged
constexpr int kHnswM = 16;                   // hnswlib's defaults from its README
constexpr int kHnswEfConstruction = 200;

// ---- The store

// Documents in memory, handed out as one shared list, as the file storage's cache does.
class MemoryStore : public SemblantStorage {
 public:
  explicit MemoryStore(std::vector<SemblantDocument> documents)
      : m_list(std::move(documents)), m_documents(std::make_shared<DocumentSnapshot>()) {
    auto snapshot = std::make_shared<DocumentSnapshot>();
    for (const SemblantDocument& document : m_list)
      snapshot->push_back(SharedDocument(std::shared_ptr<void>(), &document));  // owned by m_list
    m_documents = std::move(snapshot);
  }
  void createStorageDirectoryIfNeeded() override {}
  std::vector<SemblantDocument> loadDocuments() override { return m_list; }
  std::shared_ptr<const DocumentSnapshot> loadDocumentSnapshot() override { return m_documents; }
  void saveDocument(const SemblantDocument&) override {}
  void deleteDocument(const Uuid&) override {}
  void updateDocument(const SemblantDocument&) override {}
  const std::vector<SemblantDocument>& documents() const { return m_list; }

 private:
  const std::vector<SemblantDocument> m_list;
  std::shared_ptr<const DocumentSnapshot> m_documents;
};

// Query texts map to fixed vectors, so the embedder costs nothing on either side.
class TableEmbedder : public SemblantEmbedder {
 public:
  std::int64_t dimension() override { return kDimension; }
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& text : texts) out.push_back(vectors.at(text));
    return out;
  }
  std::vector<float> embed(const std::string& text) override { return vectors.at(text); }
  std::map<std::string, std::vector<float>> vectors;
};

struct Fixture {
  std::unique_ptr<MemoryStore> store;
  std::shared_ptr<TableEmbedder> embedder = std::make_shared<TableEmbedder>();
  std::vector<std::string> queries;
};

std::vector<float> randomUnitVector(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> vector(kDimension);
  for (float& x : vector) x = normal(random);
  return VectorMath::normalize(vector);
}

// Short texts of 8 to 20 words drawn Zipf-like from a 5000-word vocabulary.
Fixture& fixture() {
  static Fixture instance = [] {
    Fixture f;
    std::mt19937 random(42);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 5000; ++i)
      vocabulary.push_back(
          std::string("w").append(std::to_string(i)));  // "w" + ... trips g++ 12's -Wrestrict
    std::vector<double> weights;
    for (int i = 0; i < 5000; ++i) weights.push_back(1.0 / (i + 1));
    std::discrete_distribution<int> word(weights.begin(), weights.end());
    std::vector<SemblantDocument> documents;
    documents.reserve(kDocuments);
    for (int d = 0; d < kDocuments; ++d) {
      std::string text;
      const int length = 8 + static_cast<int>(random() % 13);
      for (int w = 0; w < length; ++w) text += (w ? " " : "") + vocabulary[word(random)];
      documents.emplace_back(std::nullopt, std::move(text), randomUnitVector(random));
    }
    f.store = std::make_unique<MemoryStore>(std::move(documents));
    for (const char* query : {"w120 w2200", "w7 w3100 w45", "w999", "w15 w16 w17 w4000"}) {
      f.queries.push_back(query);
      f.embedder->vectors[query] = randomUnitVector(random);
    }
    return f;
  }();
  return instance;
}

// ---- Baselines

std::vector<SemblantSearchResult> baselineVectorSearch(const std::vector<SemblantDocument>& documents,
                                                       const std::vector<float>& query, std::size_t k) {
  const std::vector<float> unit = VectorMath::normalize(query);
  std::vector<std::pair<float, std::size_t>> scored;
  scored.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    float dot = 0;
    for (std::size_t j = 0; j < unit.size(); ++j) dot += documents[i].embedding[j] * unit[j];
    scored.emplace_back(dot, i);
  }
  k = std::min(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(),
                    [](const auto& a, const auto& b) {
                      return a.first != b.first ? a.first > b.first : a.second < b.second;
                    });
  std::vector<SemblantSearchResult> results;
  for (std::size_t i = 0; i < k; ++i) {
    const auto& d = documents[scored[i].second];
    results.push_back({d.id, d.text, scored[i].first, d.createdAt});
  }
  return results;
}

// The textbook index: tokens per document, document frequencies, and a pass over every
// document per query.
class BaselineBM25 {
 public:
  BaselineBM25(const std::vector<SemblantDocument>& documents, float k1, float b) : m_k1(k1), m_b(b) {
    long total = 0;
    for (const auto& d : documents) {
      m_documents.push_back({&d, tokenize(d.text)});
      total += static_cast<long>(m_documents.back().tokens.size());
      for (const auto& term :
           std::set<std::string>(m_documents.back().tokens.begin(), m_documents.back().tokens.end()))
        ++m_df[term];
    }
    m_average = static_cast<float>(total) / static_cast<float>(documents.size());
  }

  std::vector<SemblantSearchResult> search(const std::string& query, std::size_t k) const {
    const auto queryTokens = tokenize(query);
    const float n = static_cast<float>(m_documents.size());
    std::vector<std::pair<float, std::size_t>> scored;
    for (std::size_t i = 0; i < m_documents.size(); ++i) {
      std::map<std::string, int> tf;
      for (const auto& t : m_documents[i].tokens) ++tf[t];
      const float len = static_cast<float>(m_documents[i].tokens.size());
      float score = 0;
      for (const auto& q : queryTokens) {
        const auto df = m_df.find(q);
        const float d = df == m_df.end() ? 0.0f : static_cast<float>(df->second);
        const float idf = std::log(std::max(1e-9f, ((n - d) + 0.5f) / (d + 0.5f)));
        const auto found = tf.find(q);
        const float f = found == tf.end() ? 0.0f : static_cast<float>(found->second);
        score +=
            (((m_k1 + 1) * f) / ((((len * m_b) / std::max(1e-9f, m_average)) + (1 - m_b)) * m_k1 + f)) * idf;
      }
      if (score > 0) scored.emplace_back(score, i);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<SemblantSearchResult> results;
    for (std::size_t i = 0; i < std::min(k, scored.size()); ++i) {
      const auto& d = *m_documents[scored[i].second].document;
      results.push_back({d.id, d.text, scored[i].first, d.createdAt});
    }
    return results;
  }

 private:
  struct Entry {
    const SemblantDocument* document;
    std::vector<std::string> tokens;
  };
  const float m_k1, m_b;
  std::vector<Entry> m_documents;
  std::map<std::string, int> m_df;
  float m_average = 0;
};

std::vector<SemblantSearchResult> baselineHybridSearch(const Fixture& f, const BaselineBM25& bm25,
                                                       const std::string& query) {
  const auto vectorHits =
      baselineVectorSearch(f.store->documents(), f.embedder->vectors.at(query), 2 * kResults);
  const auto textHits = bm25.search(query, 2 * kResults);
  std::unordered_map<Uuid, float> keyword;
  for (const auto& hit : textHits) keyword.emplace(hit.id, hit.score);
  std::unordered_map<Uuid, SemblantSearchResult> fused;
  auto clamp = [](float x) { return x <= 0 ? 0.0f : x > 1 ? 1.0f : x; };
  for (const auto& hit : vectorHits) {
    const auto k = keyword.find(hit.id);
    fused[hit.id] = {hit.id, hit.text,
                     0.5f * clamp((k == keyword.end() ? 0.0f : k->second) / 10.0f) + 0.5f * hit.score,
                     hit.createdAt};
  }
  for (const auto& hit : textHits)
    if (!fused.contains(hit.id))
      fused[hit.id] = {hit.id, hit.text, 0.5f * clamp(hit.score / 10.0f), hit.createdAt};
  std::vector<SemblantSearchResult> results;
  for (auto& [id, result] : fused) results.push_back(result);
  std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (results.size() > kResults) results.resize(kResults);
  return results;
}

const BaselineBM25& baselineIndex() {
  static const BaselineBM25 index(fixture().store->documents(), 1.2f, 0.75f);
  return index;
}

HybridSearchEngine& hybridEngine() {
  static HybridSearchEngine engine(
      VectorSearchEngine(fixture().embedder, SemblantConfig::MemoryStrategy::automatic()),
      std::make_shared<BM25SearchEngine>(1.2f, 0.75f), kHybridWeight, kBm25Normalization, false);
  return engine;
}

// ---- Library baselines

bench::Fts5KeywordIndex& fts5Index() {
  static bench::Fts5KeywordIndex index(fixture().store->documents());
  return index;
}

const bench::FaissExactIndex& faissIndex() {
  static const bench::FaissExactIndex index(fixture().store->documents());
  return index;
}

struct HnswFixture {
  std::unique_ptr<bench::HnswIndex> index;
  double buildSeconds = 0;
};

HnswFixture& hnsw() {
  static HnswFixture instance = [] {
    HnswFixture h;
    const auto start = std::chrono::steady_clock::now();
    h.index = std::make_unique<bench::HnswIndex>(fixture().store->documents(), kHnswM, kHnswEfConstruction);
    h.buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return h;
  }();
  return instance;
}

// The rows as results, as our engines return them (identifier, text, score, creation time).
std::vector<SemblantSearchResult> toResults(const std::vector<SemblantDocument>& documents,
                                            const std::vector<bench::RankedRow>& rows) {
  std::vector<SemblantSearchResult> results;
  results.reserve(rows.size());
  for (const bench::RankedRow& row : rows) {
    const SemblantDocument& d = documents[row.row];
    results.push_back({d.id, d.text, row.score, d.createdAt});
  }
  return results;
}

// What a user would assemble from FAISS and FTS5 with HybridSearchEngine's rule: 2 x k hits from
// each, fused = (1 - w) * clamp(bm25 / f, 0, 1) + w * similarity, 0 for the side that missed a
// document; run one after the other, texts copied for the final k only.
std::vector<SemblantSearchResult> libraryHybridSearch(const Fixture& f, const std::string& query) {
  const auto vectorHits = faissIndex().search(f.embedder->vectors.at(query), 2 * kResults);
  const auto textHits = fts5Index().search(query, 2 * kResults);
  auto clamp = [](float x) { return x <= 0 ? 0.0f : x > 1 ? 1.0f : x; };
  std::unordered_map<std::size_t, float> keyword;
  for (const auto& hit : textHits) keyword.emplace(hit.row, hit.score);
  std::vector<bench::RankedRow> fused;
  std::unordered_set<std::size_t> seen;
  for (const auto& hit : vectorHits) {
    const auto k = keyword.find(hit.row);
    fused.push_back(
        {hit.row, (1 - kHybridWeight) * clamp((k == keyword.end() ? 0.0f : k->second) / kBm25Normalization) +
                      kHybridWeight * hit.score});
    seen.insert(hit.row);
  }
  for (const auto& hit : textHits)
    if (!seen.contains(hit.row))
      fused.push_back({hit.row, (1 - kHybridWeight) * clamp(hit.score / kBm25Normalization)});
  std::stable_sort(fused.begin(), fused.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });
  if (fused.size() > kResults) fused.resize(kResults);
  return toResults(f.store->documents(), fused);
}

// The query vectors of the recall measurement: the fixture's queries and random ones.
const std::vector<std::vector<float>>& recallQueries() {
  static const std::vector<std::vector<float>> queries = [] {
    std::vector<std::vector<float>> out;
    for (const auto& query : fixture().queries) out.push_back(fixture().embedder->vectors.at(query));
    std::mt19937 random(7);
    while (out.size() < kRecallQueries) out.push_back(randomUnitVector(random));
    return out;
  }();
  return queries;
}

// ---- Threads

int g_blasThreads = 1;  // OpenBLAS's count at start-up: what our vector search uses by default

// Our vector search's threads are OpenBLAS's; FAISS's are OpenMP's. Both get the same count.
void useThreads(int threads) {
  openblas_set_num_threads(threads);
  omp_set_num_threads(threads);
}

// ---- Checks

bool near(float a, float b, float tolerance) {
  return std::fabs(a - b) <= tolerance * std::max(1.0f, std::fabs(a));
}

// Same scores rank by rank, and identifiers that differ only among documents tying with the
// last one kept.
bool sameRanking(const std::vector<SemblantSearchResult>& ours,
                 const std::vector<SemblantSearchResult>& theirs, float tolerance = 1e-5f) {
  if (ours.size() != theirs.size()) return false;
  for (std::size_t i = 0; i < ours.size(); ++i)
    if (!near(ours[i].score, theirs[i].score, tolerance)) return false;
  std::set<Uuid> theirIds;
  for (const auto& r : theirs) theirIds.insert(r.id);
  for (const auto& r : ours)
    if (!theirIds.contains(r.id) && !near(r.score, ours.back().score, tolerance)) return false;
  return true;
}

// How many of our results the other side also returned, counting a document that ties with our
// last one as found (either of the tied documents is a right answer).
std::size_t overlap(const std::vector<SemblantSearchResult>& ours,
                    const std::vector<SemblantSearchResult>& theirs, float tolerance) {
  std::set<Uuid> theirIds;
  for (const auto& r : theirs) theirIds.insert(r.id);
  std::size_t found = 0;
  for (const auto& r : ours)
    if (theirIds.contains(r.id) ||
        (theirs.size() >= ours.size() && near(r.score, ours.back().score, tolerance)))
      ++found;
  return found;
}

// The top document must be the same unless it ties with the second.
bool sameTopDocument(const std::vector<SemblantSearchResult>& ours,
                     const std::vector<SemblantSearchResult>& theirs, float tolerance) {
  if (ours.empty() || theirs.empty()) return ours.empty() && theirs.empty();
  if (ours.size() > 1 && near(ours[0].score, ours[1].score, tolerance)) return true;  // ambiguous
  return ours[0].id == theirs[0].id;
}

void printSideBySide(const std::vector<SemblantSearchResult>& ours,
                     const std::vector<SemblantSearchResult>& theirs) {
  for (std::size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i)
    std::fprintf(stderr, "  %-24s %.6f | %-24s %.6f\n",
                 i < ours.size() ? ours[i].text.str().substr(0, 24).c_str() : "-",
                 i < ours.size() ? ours[i].score : 0.0f,
                 i < theirs.size() ? theirs[i].text.str().substr(0, 24).c_str() : "-",
                 i < theirs.size() ? theirs[i].score : 0.0f);
}

bool checkResults() {
  Fixture& f = fixture();
  VectorSearchEngine vector(f.embedder, SemblantConfig::MemoryStrategy::automatic());
  BM25Index index(f.store->documents(), 1.2f, 0.75f);
  bool ok = true;
  for (const auto& query : f.queries) {
    const auto ours = vector.search(f.embedder->vectors.at(query), *f.store, SearchOptions(kResults));
    const auto theirs = baselineVectorSearch(f.store->documents(), f.embedder->vectors.at(query), kResults);
    if (!sameRanking(ours, theirs))
      std::fprintf(stderr, "vector search differs for %s\n", query.c_str()), ok = false;
    std::vector<SemblantSearchResult> keyword;
    for (const auto& hit : index.search(query, kResults))
      keyword.push_back({hit.document.id, hit.document.text, hit.score, hit.document.createdAt});
    const auto keywordBaseline = baselineIndex().search(query, kResults);
    if (keyword.empty() || !sameRanking(keyword, keywordBaseline))
      std::fprintf(stderr, "BM25 differs for %s\n", query.c_str()), ok = false;
    const auto hybrid = hybridEngine().search(query, *f.store, SearchOptions(kResults));
    const auto hybridBaseline = baselineHybridSearch(f, baselineIndex(), query);
    if (!sameRanking(hybrid, hybridBaseline)) {
      std::fprintf(stderr, "hybrid search differs for %s\n", query.c_str());
      printSideBySide(hybrid, hybridBaseline);
      ok = false;
    }
  }
  return ok;
}

// FTS5 ranks with its own BM25 (double precision, idf floored at 1e-6), so scores agree to
// about 1e-4 rather than bit for bit.
constexpr float kFts5Tolerance = 1e-4f;
constexpr std::size_t kMinimumOverlap = 8;  // of kResults, where FTS5's ranking takes part

bool checkLibraryResults() {
  Fixture& f = fixture();
  const auto& documents = f.store->documents();
  VectorSearchEngine vector(f.embedder, SemblantConfig::MemoryStrategy::automatic());
  BM25Index index(documents, 1.2f, 0.75f);
  bool ok = true;
  std::printf("agreement with the libraries (top %d; ties with the last result count as found):\n", kResults);
  for (const auto& query : f.queries) {
    const auto ours = vector.search(f.embedder->vectors.at(query), *f.store, SearchOptions(kResults));
    const auto faiss = toResults(documents, faissIndex().search(f.embedder->vectors.at(query), kResults));
    const bool vectorSame = sameRanking(ours, faiss);
    if (!vectorSame)
      std::fprintf(stderr, "FAISS differs for %s\n", query.c_str()), printSideBySide(ours, faiss);

    std::vector<SemblantSearchResult> keyword;
    for (const auto& hit : index.search(query, kResults))
      keyword.push_back({hit.document.id, hit.document.text, hit.score, hit.document.createdAt});
    const auto fts5 = toResults(documents, fts5Index().search(query, kResults));
    const std::size_t keywordOverlap = overlap(keyword, fts5, kFts5Tolerance);
    const bool keywordTop = sameTopDocument(keyword, fts5, kFts5Tolerance);
    const bool keywordSame = sameRanking(keyword, fts5, kFts5Tolerance);
    if (keyword.empty() || !keywordTop || keywordOverlap < kMinimumOverlap)
      std::fprintf(stderr, "FTS5 differs for %s\n", query.c_str()), printSideBySide(keyword, fts5),
          ok = false;

    const auto hybrid = hybridEngine().search(query, *f.store, SearchOptions(kResults));
    const auto assembled = libraryHybridSearch(f, query);
    const std::size_t hybridOverlap = overlap(hybrid, assembled, kFts5Tolerance);
    const bool hybridTop = sameTopDocument(hybrid, assembled, kFts5Tolerance);
    const bool hybridSame = sameRanking(hybrid, assembled, kFts5Tolerance);
    if (!hybridTop || hybridOverlap < kMinimumOverlap)
      std::fprintf(stderr, "FAISS + FTS5 differs for %s\n", query.c_str()),
          printSideBySide(hybrid, assembled), ok = false;
    ok = ok && vectorSame;

    std::printf("  %-20s FAISS %s | FTS5 %zu/%d, top %s, scores %s | FAISS+FTS5 %zu/%d, top %s, scores %s\n",
                ("\"" + query + "\"").c_str(), vectorSame ? "same" : "DIFFERS", keywordOverlap, kResults,
                keywordTop ? "same" : "DIFFERS", keywordSame ? "match" : "differ", hybridOverlap, kResults,
                hybridTop ? "same" : "DIFFERS", hybridSame ? "match" : "differ");
  }
  return ok;
}

// hnswlib's recall@10 at each ef against our exact search, averaged over kRecallQueries.
std::map<int, double> hnswRecall(const std::vector<int>& efs) {
  Fixture& f = fixture();
  VectorSearchEngine vector(f.embedder, SemblantConfig::MemoryStrategy::automatic());
  std::vector<std::set<Uuid>> exact;
  for (const auto& query : recallQueries()) {
    std::set<Uuid> ids;
    for (const auto& hit : vector.search(query, *f.store, SearchOptions(kResults))) ids.insert(hit.id);
    exact.push_back(std::move(ids));
  }
  std::map<int, double> recall;
  for (const int ef : efs) {
    hnsw().index->setEf(ef);
    std::size_t found = 0;
    for (std::size_t q = 0; q < exact.size(); ++q)
      for (const auto& row : hnsw().index->search(recallQueries()[q], kResults))
        found += exact[q].contains(f.store->documents()[row.row].id);
    recall[ef] = static_cast<double>(found) / static_cast<double>(exact.size() * kResults);
  }
  return recall;
}

// ---- Workloads
//
// Each takes the queries in turn. Searches that run on more than one thread set the count
// first, since the workloads share the process.

std::size_t g_query = 0;
const std::string& nextQuery() { return fixture().queries[g_query++ % fixture().queries.size()]; }
const std::vector<float>& nextQueryVector() { return fixture().embedder->vectors.at(nextQuery()); }

void vectorSearch(benchmark::State& state, int threads) {
  useThreads(threads);
  Fixture& f = fixture();
  VectorSearchEngine engine(f.embedder, SemblantConfig::MemoryStrategy::automatic());
  for (auto _ : state)
    benchmark::DoNotOptimize(engine.search(nextQueryVector(), *f.store, SearchOptions(kResults)));
}

void vectorSearchNaive(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(baselineVectorSearch(fixture().store->documents(), nextQueryVector(), kResults));
}

void vectorSearchFaiss(benchmark::State& state, int threads) {
  useThreads(threads);
  const auto& documents = fixture().store->documents();
  for (auto _ : state)
    benchmark::DoNotOptimize(toResults(documents, faissIndex().search(nextQueryVector(), kResults)));
}

void vectorSearchHnsw(benchmark::State& state, int ef) {
  const auto& documents = fixture().store->documents();
  hnsw().index->setEf(ef);
  for (auto _ : state)
    benchmark::DoNotOptimize(toResults(documents, hnsw().index->search(nextQueryVector(), kResults)));
}

void keywordSearch(benchmark::State& state) {
  static const BM25Index index(fixture().store->documents(), 1.2f, 0.75f);
  for (auto _ : state) benchmark::DoNotOptimize(index.search(nextQuery(), kResults));
}

void keywordSearchNaive(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(baselineIndex().search(nextQuery(), kResults));
}

void keywordSearchFts5(benchmark::State& state) {
  const auto& documents = fixture().store->documents();
  for (auto _ : state)
    benchmark::DoNotOptimize(toResults(documents, fts5Index().search(nextQuery(), kResults)));
}

void hybridSearch(benchmark::State& state, int threads) {
  useThreads(threads);
  for (auto _ : state)
    benchmark::DoNotOptimize(hybridEngine().search(nextQuery(), *fixture().store, SearchOptions(kResults)));
}

void hybridSearchNaive(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(baselineHybridSearch(fixture(), baselineIndex(), nextQuery()));
}

void hybridSearchLibraries(benchmark::State& state, int threads) {
  useThreads(threads);
  for (auto _ : state) benchmark::DoNotOptimize(libraryHybridSearch(fixture(), nextQuery()));
}

void keywordIndexBuild(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BM25Index(fixture().store->documents(), 1.2f, 0.75f).count());
}

void keywordIndexBuildNaive(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BaselineBM25(fixture().store->documents(), 1.2f, 0.75f));
}

void keywordIndexBuildFts5(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench::Fts5KeywordIndex(fixture().store->documents()));
}

// 10 is hnswlib's default. Random vectors have no clusters for the graph to follow, the hardest
// case for HNSW, so only a large ef comes near exact recall here.
const std::vector<int> kHnswEfs = {10, 50, 200, 2000};
constexpr double kMinimumBestRecall = 0.95;  // at the largest ef; below it the index is wired wrong

// Keeps each workload's time per iteration, so main can print ratios: the median when the run
// repeats (--benchmark_repetitions), otherwise the one measurement.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: --benchmark_color reaches the library's own reporter, not this one.
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        times[name] = run.GetAdjustedRealTime(), medians.insert(name);
      else if (run.run_type == Run::RT_Iteration && !medians.contains(name))
        times[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::set<std::string> medians;
  std::map<std::string, double> times;  // milliseconds per iteration
};

struct SummaryRow {
  std::string workload;
  std::string ours;      // benchmark name
  std::string baseline;  // benchmark name
  std::string label;     // what the baseline is
  std::optional<double> recall;
};

void printSummary(const RatioReporter& reporter, const std::vector<SummaryRow>& rows) {
  std::printf("\n%-34s %10s  %-34s %10s %9s %8s\n", "workload (top 10 of 20k x 256)", "ours ms", "baseline",
              "base ms", "ratio", "recall");
  std::printf("%s\n", std::string(112, '-').c_str());
  for (const SummaryRow& row : rows) {
    const auto ours = reporter.times.find(row.ours);
    const auto baseline = reporter.times.find(row.baseline);
    if (ours == reporter.times.end() || baseline == reporter.times.end()) continue;  // filtered out
    std::printf("%-34s %10.4f  %-34s %10.4f %8.2fx %8s\n", row.workload.c_str(), ours->second,
                row.label.c_str(), baseline->second, baseline->second / ours->second,
                row.recall ? std::to_string(*row.recall).substr(0, 5).c_str() : "exact");
  }
  std::printf(
      "ratio = baseline time / our time: above 1 means ours is faster. Hybrid \"1 BLAS thread\": ours still\n"
      "runs its keyword search beside the vector search; FAISS + FTS5 run one after the other.\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_blasThreads = openblas_get_num_threads();
  std::printf("store: %d documents x %d dimensions, %zu queries, top %d\n", kDocuments, kDimension,
              fixture().queries.size(), kResults);
  std::printf(
      "threads: our vector search uses OpenBLAS's %d; FAISS's OpenMP is set to the same count, and the "
      "exact\n"
      "vector and hybrid workloads are also timed with both at 1\n",
      g_blasThreads);
  if (!checkResults()) {
    std::fprintf(stderr, "results differ from the naive baseline; not timing\n");
    return 1;
  }
  useThreads(g_blasThreads);
  if (!checkLibraryResults()) {
    std::fprintf(stderr, "results differ from the libraries; not timing\n");
    return 1;
  }
  const std::string all = "threads:" + std::to_string(g_blasThreads);
  const double buildSeconds = hnsw().buildSeconds;
  const std::map<int, double> recall = hnswRecall(kHnswEfs);
  std::printf("hnswlib: M=%d efConstruction=%d, built single-threaded in %.2f s; recall@%d over %d queries:",
              kHnswM, kHnswEfConstruction, buildSeconds, kResults, kRecallQueries);
  for (const auto& [ef, value] : recall) std::printf(" ef=%d %.3f", ef, value);
  std::printf("\n");
  if (recall.at(kHnswEfs.back()) < kMinimumBestRecall) {
    std::fprintf(stderr, "hnswlib's recall at ef=%d is below %.2f; not timing\n", kHnswEfs.back(),
                 kMinimumBestRecall);
    return 1;
  }
  std::printf(
      "notes:\n"
      "  SQLite %s FTS5: unicode61 tokenizer (on these ASCII words it splits and lower-cases as ours does),\n"
      "    bm25() with the same k1=1.2, b=0.75 but in double precision and with idf floored at 1e-6 where "
      "ours\n"
      "    takes ln(max(1e-9, ...)); query words joined by OR, as our engine matches any of them.\n"
      "  FAISS %s (Debian build, SSE kernels, no AVX2): IndexFlatIP; one query runs on one thread, as its\n"
      "    OpenMP loop splits a batch by query. Ours is one OpenBLAS sgemv (run-time CPU dispatch).\n"
      "  hnswlib (Debian, header-only, compiled with this project's flags): approximate; ours is exact.\n"
      "  FAISS + FTS5: both searched one after the other for 20 hits each, fused by our hybrid rule\n"
      "    (w=%.1f, f=%.0f); ours runs its two searches concurrently.\n",
      bench::Fts5KeywordIndex::version().c_str(), bench::FaissExactIndex::version().c_str(), kHybridWeight,
      kBm25Normalization);

  struct Workload {
    std::string name;
    std::function<void(benchmark::State&)> run;
  };
  std::vector<Workload> workloads = {
      {"vector/ours/" + all, [](benchmark::State& s) { vectorSearch(s, g_blasThreads); }},
      {"vector/faiss/" + all, [](benchmark::State& s) { vectorSearchFaiss(s, g_blasThreads); }},
      {"vector/ours/threads:1", [](benchmark::State& s) { vectorSearch(s, 1); }},
      {"vector/faiss/threads:1", [](benchmark::State& s) { vectorSearchFaiss(s, 1); }},
      {"vector/naive", vectorSearchNaive},
      {"keyword/ours", keywordSearch},
      {"keyword/fts5", keywordSearchFts5},
      {"keyword/naive", keywordSearchNaive},
      {"hybrid/ours/" + all, [](benchmark::State& s) { hybridSearch(s, g_blasThreads); }},
      {"hybrid/faiss+fts5/" + all, [](benchmark::State& s) { hybridSearchLibraries(s, g_blasThreads); }},
      {"hybrid/ours/threads:1", [](benchmark::State& s) { hybridSearch(s, 1); }},
      {"hybrid/faiss+fts5/threads:1", [](benchmark::State& s) { hybridSearchLibraries(s, 1); }},
      {"hybrid/naive", hybridSearchNaive},
      {"keyword-index-build/ours", keywordIndexBuild},
      {"keyword-index-build/fts5", keywordIndexBuildFts5},
      {"keyword-index-build/naive", keywordIndexBuildNaive},
  };
  for (const int ef : kHnswEfs)
    workloads.push_back(
        {"vector/hnswlib/ef:" + std::to_string(ef), [ef](benchmark::State& s) { vectorSearchHnsw(s, ef); }});
  for (const Workload& workload : workloads)
    benchmark::RegisterBenchmark(workload.name.c_str(), workload.run)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  useThreads(g_blasThreads);

  std::vector<SummaryRow> rows = {
      {"exact vector, " + std::to_string(g_blasThreads) + " threads", "vector/ours/" + all,
       "vector/faiss/" + all, "FAISS IndexFlatIP", std::nullopt},
      {"exact vector, 1 thread", "vector/ours/threads:1", "vector/faiss/threads:1", "FAISS IndexFlatIP",
       std::nullopt},
      {"exact vector, " + std::to_string(g_blasThreads) + " threads", "vector/ours/" + all, "vector/naive",
       "naive loop + partial_sort", std::nullopt},
      {"keyword BM25", "keyword/ours", "keyword/fts5", "SQLite FTS5 bm25()", std::nullopt},
      {"keyword BM25", "keyword/ours", "keyword/naive", "naive map-based BM25", std::nullopt},
      {"hybrid, " + std::to_string(g_blasThreads) + " BLAS threads", "hybrid/ours/" + all,
       "hybrid/faiss+fts5/" + all, "FAISS + FTS5, our fusion", std::nullopt},
      {"hybrid, 1 BLAS thread", "hybrid/ours/threads:1", "hybrid/faiss+fts5/threads:1",
       "FAISS + FTS5, our fusion", std::nullopt},
      {"hybrid, " + std::to_string(g_blasThreads) + " BLAS threads", "hybrid/ours/" + all, "hybrid/naive",
       "naive vector + naive BM25", std::nullopt},
      {"keyword index build", "keyword-index-build/ours", "keyword-index-build/fts5",
       "FTS5 table, one transaction", std::nullopt},
      {"keyword index build", "keyword-index-build/ours", "keyword-index-build/naive", "naive map-based BM25",
       std::nullopt},
  };
  for (const int ef : kHnswEfs)
    rows.push_back({"vector: ours exact vs approximate", "vector/ours/" + all,
                    "vector/hnswlib/ef:" + std::to_string(ef), "hnswlib HNSW ef=" + std::to_string(ef),
                    recall.at(ef)});
  printSummary(reporter, rows);
  std::printf(
      "hnswlib build (M=%d, efConstruction=%d, one thread): %.2f s; ours needs no build beyond packing the\n"
      "matrix on the first search.\n",
      kHnswM, kHnswEfConstruction, buildSeconds);
  benchmark::Shutdown();
  return 0;
}
