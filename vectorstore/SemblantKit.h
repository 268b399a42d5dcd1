#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "vectorstore/SearchQuery.h"
#include "vectorstore/SemblantConfig.h"
#include "vectorstore/SemblantDocument.h"

namespace semblant {

class SemblantEmbedder;
class SemblantSearchEngine;
class SemblantStorage;

// One vector store: turns texts into stored, normalised and indexed documents and searches
// them. It validates every input, embeds a batch in one call, checks what the embedder returns,
// normalises the vectors, saves the batch, indexes it, and undoes a batch whose save or
// indexing fails. Documents live in the storage and index state in the search engine; the
// facade holds none of its own.
//
// Thread-safe: public operations block. Embedding a batch can take far longer than anything
// else, so adds and updates embed without the store's lock and take it only to save, index
// and roll back; searches, deletes, resets, counts and reads hold it for their whole run. A
// search therefore waits at most for one batch's save and indexing, never for its embedding.
// Writes to one identifier take effect when their vectors are ready and they take the lock,
// in that order, not in the order they were called:
//   - an add replaces whatever is stored under its identifier at that moment, so a document
//     deleted while the add was embedding is stored again; the roll-back of a failed batch
//     restores what was stored at that moment, never a version a delete has since removed;
//   - an update changes only a document that is still stored at that moment: one deleted
//     (or reset) while its new text was embedding stays deleted and the update throws
//     documentNotFound; it keeps the creation time stored at that moment.
// The main thread never calls it directly.
class SemblantKit {
 public:
  // Without storage: a FileStorageProvider (cache enabled) in the store's folder, which is
  // `directoryURL / name`, or `<documents folder>/SemblantKit/<name>` without a directoryURL,
  // created 0700 when missing (an existing folder keeps its permissions). Without an engine:
  // a HybridSearchEngine of a VectorSearchEngine and a BM25SearchEngine built from the
  // configuration. Without a configured dimension the embedder's width is taken.
  // Throws the embedder's error, SemblantError, or std::filesystem::filesystem_error.
  SemblantKit(SemblantConfig config, std::shared_ptr<SemblantEmbedder> embedder,
              std::shared_ptr<SemblantStorage> storageProvider = nullptr,
              std::shared_ptr<SemblantSearchEngine> searchEngine = nullptr);
  SemblantKit(const SemblantKit&) = delete;
  SemblantKit& operator=(const SemblantKit&) = delete;
  ~SemblantKit();

  // The stored document's identifier: `id`, or a new random one. Throws as addDocuments.
  Uuid addDocument(std::string text, std::optional<Uuid> id = std::nullopt, std::stop_token stop = {});
  // Identifiers in the order of the texts; a document stored under one of them is replaced.
  // Throws, leaving the store as it was:
  //   invalidInput "Cannot add empty array of documents", "Document at index <i> cannot be
  //     empty or whitespace-only", "Number of IDs must match number of texts",
  //     "Embedder returned <n> embedding(s) for <m> text(s)", "Cannot normalize zero-norm
  //     embedding vector"; dimensionMismatch for a vector of the wrong width; the embedder's
  //     and the snapshot load's errors.
  // A failing save or indexing is rolled back (new documents deleted, replaced ones written
  // back and re-indexed, each failing step logged) and then rethrown. Once `stop` is requested,
  // while the texts are embedded or before the save, it throws stopped() having stored nothing;
  // while they are saved, the save is abandoned and rolled back as a failed one, and stopped()
  // is thrown.
  std::vector<Uuid> addDocuments(const std::vector<std::string>& texts,
                                 const std::optional<std::vector<Uuid>>& ids = std::nullopt,
                                 std::stop_token stop = {});
  // The engine's results. Without a count or threshold, the configuration's defaults.
  // Throws dimensionMismatch for a vector query of the wrong length, invalidInput for a bad
  // count or threshold, and whatever the engine throws.
  std::vector<SemblantSearchResult> search(const SearchQuery& query,
                                           std::optional<std::int64_t> numResults = std::nullopt,
                                           std::optional<float> threshold = std::nullopt);
  // Deletes every stored document from storage and index.
  void reset();
  // For each identifier in order: delete from storage, then from the index. The first failure
  // ends the call; earlier identifiers stay deleted.
  void deleteDocuments(const std::vector<Uuid>& ids);
  // Replaces the text and vector, keeping the identifier and the creation time.
  // Throws documentNotFound when not stored (before embedding, or once the vector is ready),
  // dimensionMismatch, or a step's own error (nothing is rolled back after the write).
  void updateDocument(const Uuid& id, const std::string& newText);
  std::int64_t documentCount();
  std::vector<SemblantDocument> getAllDocuments();

  const SemblantConfig& config() const { return m_config; }
  std::int64_t dimension() const { return m_dimension; }
  const std::shared_ptr<SemblantEmbedder>& embedder() const { return m_embedder; }
  const std::shared_ptr<SemblantSearchEngine>& searchEngine() const { return m_searchEngine; }
  const std::shared_ptr<SemblantStorage>& storageProvider() const { return m_storageProvider; }

 private:
  using Snapshot = std::unordered_map<Uuid, SemblantDocument>;

  // addDocuments, moving each text into its document.
  std::vector<Uuid> addTexts(std::vector<std::string> texts, const std::optional<std::vector<Uuid>>& ids,
                             std::stop_token stop);
  void validateEmbeddings(const std::vector<std::vector<float>>& embeddings, std::size_t textCount) const;
  // These run with m_mutex held.
  Snapshot snapshotExistingDocuments(const std::vector<Uuid>& ids, bool idsSupplied);
  std::optional<SemblantDocument> storedDocument(const Uuid& id);
  void deleteDocumentsLocked(const std::vector<Uuid>& ids);
  void rollbackAddition(const std::vector<SemblantDocument>& documents, const std::vector<Uuid>& indexedIDs,
                        const Snapshot& snapshot);

  const SemblantConfig m_config;
  const std::shared_ptr<SemblantEmbedder> m_embedder;
  const std::int64_t m_dimension;
  const std::shared_ptr<SemblantStorage> m_storageProvider;
  const std::shared_ptr<SemblantSearchEngine> m_searchEngine;
  // Held while a write saves, indexes or rolls back, and for the whole of every other
  // operation; never while a write embeds.
  std::mutex m_mutex;
};

}  // namespace semblant
