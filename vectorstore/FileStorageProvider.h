#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "vectorstore/SemblantStorage.h"

namespace semblant {

// The store's documents as one JSON file per document directly in one folder, with an
// optional in-memory cache of all of them.
//
// File "<UPPER-CASE-ID>.json", mode 0600 from its first byte, replaced atomically, holding the
// pretty-printed object {"id", "text", "embedding", "createdAt"} (SemblantDocument's coding).
// The set of documents is the set of regular files in the folder whose extension is "json" in
// any case. Beside them lies the document cache (".document-cache", see detail/DocumentCache.h):
// what each file decoded to, under the file's name, size, inode and times. A scan takes from it
// only the files whose stamp is unchanged, reads every other file, and writes the cache anew
// when anything differed; a missing, damaged or other-version cache is rebuilt the same way,
// and a cache that cannot be written is logged and left for the next scan. The cache is
// written on a thread of its own after the scan has returned its documents, so the caller does
// not wait for it; the next scan, and the destructor, wait for it to end. Until the new cache
// is renamed into place the previous one (or none) stays, and a file changed since is read
// again whatever the cache says.
//
// The cache is filled by the first folder scan and from then on serves every load and count;
// this provider's own writes and deletions keep it current. Writes made before the first scan
// do not start a cache, so documents already on disk are never hidden behind them. Files
// changed by anyone else are not seen while the cache serves.
//
// The keyword engine keeps its index in ".keyword-cache" beside them (see BM25Index).
//
// Thread-safe: operations run one at a time, bulk reads and writes fanning out to at most
// 50 files in parallel inside the operation.
class FileStorageProvider : public CachableSemblantStorage {
 public:
  static constexpr std::int64_t kMaxConcurrentFiles = 50;

  // Creates the folder (0700, missing parents too) when nothing exists at its path; a path
  // that holds something else is accepted, and later operations fail on it.
  // Throws std::filesystem::filesystem_error.
  FileStorageProvider(std::filesystem::path directory, bool cacheEnabled = true);
  // Waits for a document cache still being written.
  ~FileStorageProvider() override;
  FileStorageProvider(const FileStorageProvider&) = delete;
  FileStorageProvider& operator=(const FileStorageProvider&) = delete;

  void createStorageDirectoryIfNeeded() override;

  // Every document, in the order of their identifiers. A scan is all-or-nothing: when any file cannot be read
  // or decoded, each failure is logged and the call throws SemblantError::loadFailed("Failed to load <n>
  // document(s). First error at <path>: <description>"). Two files holding one identifier
  // both come back from a scan; the cache keeps the later and logs the duplicate.
  std::vector<SemblantDocument> loadDocuments() override;
  // The same list, its documents shared with the cache: no text is copied.
  std::shared_ptr<const DocumentSnapshot> loadDocumentSnapshot() override;
  // Writes the file, then caches the document. Throws std::filesystem::filesystem_error, or
  // SemblantError::invalidInput for a non-finite embedding value; the cache is then unchanged.
  void saveDocument(const SemblantDocument& document) override;
  // Removes the file (a missing file is an error), then drops the document from the cache.
  void deleteDocument(const Uuid& id) override;
  void updateDocument(const SemblantDocument& document) override;  // same as saveDocument
  std::int64_t getTotalDocumentCount() override;
  // ".keyword-cache" in the folder; none when the cache is disabled.
  std::filesystem::path keywordCacheFile() override;
  // Writes all files in parallel. When some fail, each failure is logged, the written files
  // stay, the cache is rebuilt from the folder, and the call throws SemblantError::loadFailed
  // ("Failed to save <n> document(s). First error: <description>") with the first failure
  // nested in it (std::throw_with_nested). Once `stop` is requested,
  // each file still being written is left as it was (its temporary file removed), the written
  // ones stay, and the call throws SemblantError::stopped().
  void saveDocuments(const std::vector<SemblantDocument>& documents, std::stop_token stop = {}) override;

  // The same on the folder alone: the cache is neither read nor changed.
  std::vector<SemblantDocument> loadDocumentsFromStorage() override;
  void saveDocumentToStorage(const SemblantDocument& document) override;
  void deleteDocumentFromStorage(const Uuid& id) override;

  // How the last folder scan came by its documents.
  struct ScanStatistics {
    std::size_t fromCache = 0;      // unchanged files, taken from the document cache
    std::size_t readFromFiles = 0;  // files read and decoded
  };
  ScanStatistics lastScanStatistics() const;
  // Returns once the document cache the last scan started writing is in place, or its write
  // has failed and been logged.
  void flushDocumentCache();

  const std::filesystem::path& storageDirectory() const { return m_storageDirectory; }
  std::filesystem::path documentPath(const Uuid& id) const;

 private:
  bool cacheServes() const;
  void fillCache(std::shared_ptr<const DocumentSnapshot> documents);
  void cacheDocument(const SemblantDocument& document);
  void writeDocument(const SemblantDocument& document, bool verifyPermissions,
                     std::stop_token stop = {}) const;
  void removeDocumentFile(const Uuid& id) const;
  DocumentSnapshot scanFolder() const;
  void waitForCacheWriteLocked() const;

  const std::filesystem::path m_storageDirectory;
  const bool m_cacheEnabled;
  mutable std::mutex m_mutex;
  // Guarded by m_mutex:
  std::unordered_map<Uuid, SharedDocument> m_cache;
  bool m_cacheFilled = false;                          // a scan filled it, so it stands for the whole folder
  std::shared_ptr<const DocumentSnapshot> m_snapshot;  // the cache as a list, until it changes
  mutable ScanStatistics m_lastScan;
  mutable std::thread m_cacheWriter;  // the document cache being written, if any
};

}  // namespace semblant
