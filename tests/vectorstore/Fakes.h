#pragma once

// Test doubles for the vector store's collaborators: an embedder whose vectors the test
// chooses (and one that holds a call at a gate), an in-memory storage that can fail or hold a
// call at a latch, and an engine that records what it is asked.

#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "vectorstore/SemblantEmbedder.h"
#include "vectorstore/SemblantSearchEngine.h"
#include "vectorstore/SemblantStorage.h"

namespace semblant::testing {

// Vectors by text from a table; texts not in the table get a fixed vector with the text's
// length in the first component, so different texts point in different directions.
class FakeEmbedder : public SemblantEmbedder {
 public:
  explicit FakeEmbedder(std::int64_t width = 3) : m_width(width) {}

  std::int64_t dimension() override {
    ++dimensionCalls;
    return m_width;
  }
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) override {
    ++batchCalls;
    if (failure) throw std::runtime_error(*failure);
    std::vector<std::vector<float>> vectors;
    for (const std::string& text : texts) vectors.push_back(vectorFor(text));
    if (dropLast && !vectors.empty()) vectors.pop_back();
    return vectors;
  }
  std::vector<float> embed(const std::string& text) override {
    ++singleCalls;
    if (failure) throw std::runtime_error(*failure);
    return vectorFor(text);
  }

  std::vector<float> vectorFor(const std::string& text) const {
    if (auto found = vectors.find(text); found != vectors.end()) return found->second;
    std::vector<float> vector(static_cast<std::size_t>(m_width), 1.0f);
    if (!vector.empty()) vector[0] = static_cast<float>(text.size());
    return vector;
  }

  std::map<std::string, std::vector<float>> vectors;
  std::optional<std::string> failure;
  bool dropLast = false;
  std::atomic<int> dimensionCalls{0}, batchCalls{0}, singleCalls{0};

 private:
  const std::int64_t m_width;
};

// A FakeEmbedder that holds the first call of one form (a batch, as an add makes, or a single
// text, as an update or a text search makes) until the test opens the gate: it counts
// `arrived` down and waits on `gate`. Every other call passes straight through.
class GatedEmbedder : public FakeEmbedder {
 public:
  enum class Form { Batch, Single, Prepare };

  GatedEmbedder(Form gated, std::int64_t width) : FakeEmbedder(width), m_gated(gated) {}

  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) override {
    waitIfGated(Form::Batch);
    return FakeEmbedder::embed(texts);
  }
  std::vector<float> embed(const std::string& text) override {
    waitIfGated(Form::Single);
    return FakeEmbedder::embed(text);
  }
  void prepare(std::stop_token) override { waitIfGated(Form::Prepare); }

  std::latch arrived{1};
  std::latch gate{1};

 private:
  void waitIfGated(Form form) {
    if (form != m_gated || m_held.exchange(true)) return;
    arrived.count_down();
    gate.wait();
  }

  const Form m_gated;
  std::atomic<bool> m_held{false};
};

// Documents in load order (insertion order), with switches to fail each operation.
class MemoryStorage : public SemblantStorage {
 public:
  void createStorageDirectoryIfNeeded() override {}
  std::vector<SemblantDocument> loadDocuments() override {
    ++loadCalls;
    std::vector<SemblantDocument> documents;
    {
      std::lock_guard lock(m_mutex);
      if (failLoad) throw std::runtime_error("storage offline");
      documents = m_documents;
    }
    if (onLoad) onLoad();
    return documents;
  }
  void saveDocument(const SemblantDocument& document) override {
    std::lock_guard lock(m_mutex);
    if (failSaveOf && *failSaveOf == document.id) throw std::runtime_error("disk full");
    for (auto& stored : m_documents)
      if (stored.id == document.id) {
        stored = document;
        return;
      }
    m_documents.push_back(document);
  }
  void deleteDocument(const Uuid& id) override {
    std::lock_guard lock(m_mutex);
    if (failDeleteOf && *failDeleteOf == id) throw std::runtime_error("delete refused");
    std::erase_if(m_documents, [&](const SemblantDocument& d) { return d.id == id; });
  }
  void updateDocument(const SemblantDocument& document) override {
    if (failUpdate) throw std::runtime_error("update refused");
    saveDocument(document);
  }

  std::vector<SemblantDocument> documents() {
    std::lock_guard lock(m_mutex);
    return m_documents;
  }

  bool failLoad = false;
  bool failUpdate = false;
  std::optional<Uuid> failSaveOf;
  std::optional<Uuid> failDeleteOf;
  std::function<void()> onLoad;  // runs after a load has taken its copy, before it returns
  std::atomic<int> loadCalls{0};

 private:
  std::mutex m_mutex;
  std::vector<SemblantDocument> m_documents;
};

// Records the calls it gets; can fail indexing on the nth call or for one identifier.
class RecordingEngine : public SemblantSearchEngine {
 public:
  std::vector<SemblantSearchResult> search(const SearchQuery&, SemblantStorage&,
                                           const SearchOptions& options) override {
    lastOptions = options;
    return results;
  }
  void indexDocument(const SemblantDocument& document) override {
    calls.push_back("index " + document.text);
    if (failIndexAt && ++m_indexCalls == *failIndexAt) throw std::runtime_error("index full");
  }
  void removeDocument(const Uuid& id) override {
    calls.push_back("remove " + id.toString());
    if (failRemove) throw std::runtime_error("remove refused");
  }

  std::vector<std::string> calls;
  std::optional<int> failIndexAt;
  bool failRemove = false;
  std::vector<SemblantSearchResult> results;
  std::optional<SearchOptions> lastOptions;

 private:
  int m_indexCalls = 0;
};

inline SemblantDocument document(const std::string& text, std::vector<float> embedding = {1.0f, 0.0f}) {
  return SemblantDocument(std::nullopt, text, std::move(embedding));
}

}  // namespace semblant::testing
