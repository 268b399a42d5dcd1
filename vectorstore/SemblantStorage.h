#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "vectorstore/SemblantDocument.h"

namespace semblant {

// Keeps a store's documents. Implementations must be thread-safe; failures are SemblantError
// or the platform's errors (std::filesystem::filesystem_error for files).
class SemblantStorage {
 public:
  virtual ~SemblantStorage() = default;

  // Prepares the storage's place (the file storage creates its folder when missing).
  virtual void createStorageDirectoryIfNeeded() = 0;
  // Every stored document, in no fixed order.
  virtual std::vector<SemblantDocument> loadDocuments() = 0;
  // Stores the document, replacing a stored one with the same identifier.
  virtual void saveDocument(const SemblantDocument& document) = 0;
  virtual void deleteDocument(const Uuid& id) = 0;
  // Replaces the stored document with the same identifier (used to write back earlier versions).
  virtual void updateDocument(const SemblantDocument& document) = 0;
  // By default the length of loadDocuments().
  virtual std::int64_t getTotalDocumentCount();
  // Stores all of them as one batch. By default saveDocument for each in list order, stopping
  // at the first failure, which is passed on. Once `stop` is requested it throws
  // SemblantError::stopped(); the documents saved until then stay.
  virtual void saveDocuments(const std::vector<SemblantDocument>& documents, std::stop_token stop = {});

  // The same documents as loadDocuments(), as a shared list that must not change. Search
  // engines read the whole collection through this on every search; a storage that keeps the
  // documents in memory hands out one list until its next change instead of copying it, and
  // its documents are the ones it keeps, so no text is copied.
  // By default a new list from loadDocuments().
  virtual std::shared_ptr<const DocumentSnapshot> loadDocumentSnapshot();
  // Where the keyword engine may keep its index between runs (see BM25Index's cache), or an
  // empty path for nowhere, the default.
  virtual std::filesystem::path keywordCacheFile();
};

// A storage with an in-memory cache; these operations go to the underlying store, bypassing
// (and not updating) the cache.
class CachableSemblantStorage : public SemblantStorage {
 public:
  virtual std::vector<SemblantDocument> loadDocumentsFromStorage() = 0;
  virtual void saveDocumentToStorage(const SemblantDocument& document) = 0;
  virtual void deleteDocumentFromStorage(const Uuid& id) = 0;
};

// A storage that can pre-select candidates for a query vector itself. The facade and the
// vector engine test for it at run time and then load only what they need.
class IndexedSemblantStorage : public SemblantStorage {
 public:
  using SemblantStorage::loadDocuments;

  // Identifiers of up to `prefilterSize` candidates for the `topK` best matches of the query
  // (as given, not normalised). None: the storage cannot pre-select, so the caller scans.
  // Empty: no candidates, and the search finds nothing.
  virtual std::optional<std::vector<Uuid>> candidateIDs(const std::vector<float>& queryVector,
                                                        std::int64_t topK, std::int64_t prefilterSize) = 0;
  // The stored documents among `ids`; identifiers that are not stored are left out.
  virtual std::unordered_map<Uuid, SemblantDocument> loadDocuments(const std::vector<Uuid>& ids) = 0;
};

}  // namespace semblant
