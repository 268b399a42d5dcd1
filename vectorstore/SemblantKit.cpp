#include "vectorstore/SemblantKit.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <filesystem>
#include <unordered_set>

#include "platform/base/Logging.h"
#include "platform/base/UnicodeTrim.h"
#include "platform/files/AppPaths.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/SafePath.h"
#include "vectorstore/BM25SearchEngine.h"
#include "vectorstore/FileStorageProvider.h"
#include "vectorstore/HybridSearchEngine.h"
#include "vectorstore/SemblantEmbedder.h"
#include "vectorstore/SemblantError.h"
#include "vectorstore/SemblantStorage.h"
#include "vectorstore/VectorMath.h"
#include "vectorstore/VectorSearchEngine.h"

namespace semblant {
namespace {

namespace fs = std::filesystem;
namespace files = mindloom::platform::files;

spdlog::logger& kitLogger() {
  static const auto instance = mindloom::platform::makeLogger("rev.arozazoravu", "SemblantKit");
  return *instance;
}

fs::path storageDirectory(const SemblantConfig& config) {
  const fs::path parent =
      config.directoryURL() ? *config.directoryURL() : files::AppPaths::documentsFolder() / "SemblantKit";
  // The name is already free of separators and dot names; this also refuses a NUL.
  const auto folder = files::childPath(parent, config.name());
  if (!folder) throw SemblantError::invalidInput("Database name cannot be used as a folder name");
  std::error_code error;
  if (!fs::exists(fs::symlink_status(*folder, error))) files::createPrivateFolders(*folder);
  return *folder;
}

std::int64_t openingDimension(const SemblantConfig& config, SemblantEmbedder& embedder) {
  return config.dimension() ? *config.dimension() : embedder.dimension();
}

std::shared_ptr<SemblantSearchEngine> defaultSearchEngine(const SemblantConfig& config,
                                                          std::shared_ptr<SemblantEmbedder> embedder) {
  const auto& options = config.searchOptions();
  const auto& strategy = config.memoryStrategy();
  return std::make_shared<HybridSearchEngine>(
      VectorSearchEngine(std::move(embedder), strategy),
      std::make_shared<BM25SearchEngine>(options.k1, options.b), options.hybridWeight(),
      options.bm25NormalizationFactor, strategy.kind() == SemblantConfig::MemoryStrategy::Kind::Indexed);
}

bool isMissingFile(const std::exception& error) {
  const auto* fileError = dynamic_cast<const fs::filesystem_error*>(&error);
  return fileError && fileError->code() == std::errc::no_such_file_or_directory;
}

}  // namespace

SemblantKit::SemblantKit(SemblantConfig config, std::shared_ptr<SemblantEmbedder> embedder,
                         std::shared_ptr<SemblantStorage> storageProvider,
                         std::shared_ptr<SemblantSearchEngine> searchEngine)
    : m_config(std::move(config)),
      m_embedder(std::move(embedder)),
      m_dimension(openingDimension(m_config, *m_embedder)),
      m_storageProvider(storageProvider
                            ? std::move(storageProvider)
                            : std::make_shared<FileStorageProvider>(storageDirectory(m_config), true)),
      m_searchEngine(searchEngine ? std::move(searchEngine) : defaultSearchEngine(m_config, m_embedder)) {}

SemblantKit::~SemblantKit() = default;

// ---- Adding

Uuid SemblantKit::addDocument(std::string text, std::optional<Uuid> id, std::stop_token stop) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));  // a large text is moved into its document, never copied
  const std::vector<Uuid> ids =
      addTexts(std::move(texts),
               id ? std::optional(std::vector<Uuid>{*id}) : std::optional<std::vector<Uuid>>(), stop);
  if (ids.empty()) throw SemblantError::invalidInput("Failed to add document: no ID returned");
  return ids.front();
}

std::vector<Uuid> SemblantKit::addDocuments(const std::vector<std::string>& texts,
                                            const std::optional<std::vector<Uuid>>& ids,
                                            std::stop_token stop) {
  return addTexts(std::vector<std::string>(texts), ids, stop);
}

std::vector<Uuid> SemblantKit::addTexts(std::vector<std::string> texts,
                                        const std::optional<std::vector<Uuid>>& ids, std::stop_token stop) {
  if (texts.empty()) throw SemblantError::invalidInput("Cannot add empty array of documents");
  for (std::size_t index = 0; index < texts.size(); ++index)
    if (mindloom::platform::trimmed(texts[index], mindloom::platform::TrimSet::WhitespaceAndNewlines).empty())
      throw SemblantError::invalidInput(
          fmt::format("Document at index {} cannot be empty or whitespace-only", index));
  if (ids && ids->size() != texts.size())
    throw SemblantError::invalidInput("Number of IDs must match number of texts");

  const std::vector<std::vector<float>> embeddings = m_embedder->embed(texts, stop);
  validateEmbeddings(embeddings, texts.size());

  std::vector<Uuid> documentIDs;
  std::vector<SemblantDocument> documents;
  documentIDs.reserve(texts.size());
  documents.reserve(texts.size());
  for (std::size_t index = 0; index < texts.size(); ++index) {
    const Uuid id = ids ? (*ids)[index] : Uuid::random();
    documentIDs.push_back(id);
    documents.emplace_back(id, std::move(texts[index]), VectorMath::normalize(embeddings[index]));
  }

  if (stop.stop_requested()) throw SemblantError::stopped();
  // From here on the batch meets the store as it is now: the snapshot a roll-back restores is
  // taken under the same lock as the save, so a write that landed while the batch was being
  // embedded is neither lost nor undone by it.
  std::lock_guard lock(m_mutex);
  const Snapshot snapshot = snapshotExistingDocuments(documentIDs, ids.has_value());
  try {
    m_storageProvider->saveDocuments(documents, stop);
  } catch (const std::exception&) {
    // A batch storage may have written part of the batch before failing or being stopped;
    // leaving those documents stored (and unindexed) would report a failure for a half-done add.
    rollbackAddition(documents, {}, snapshot);
    throw;
  }
  std::vector<Uuid> indexedIDs;
  indexedIDs.reserve(documents.size());
  for (const SemblantDocument& document : documents) {
    try {
      m_searchEngine->indexDocument(document);
    } catch (const std::exception& error) {
      kitLogger().error("Indexing failed after saving documents: {}", error.what());
      rollbackAddition(documents, indexedIDs, snapshot);
      throw;
    }
    indexedIDs.push_back(document.id);
  }
  return documentIDs;
}

void SemblantKit::validateEmbeddings(const std::vector<std::vector<float>>& embeddings,
                                     std::size_t textCount) const {
  if (embeddings.size() != textCount)
    throw SemblantError::invalidInput(
        fmt::format("Embedder returned {} embedding(s) for {} text(s)", embeddings.size(), textCount));
  for (const auto& embedding : embeddings)
    if (static_cast<std::int64_t>(embedding.size()) != m_dimension)
      throw SemblantError::dimensionMismatch(m_dimension, static_cast<std::int64_t>(embedding.size()));
}

SemblantKit::Snapshot SemblantKit::snapshotExistingDocuments(const std::vector<Uuid>& ids, bool idsSupplied) {
  Snapshot snapshot;
  if (ids.empty()) return snapshot;
  if (auto* indexed = dynamic_cast<IndexedSemblantStorage*>(m_storageProvider.get())) {
    std::unordered_set<Uuid> distinct(ids.begin(), ids.end());
    return indexed->loadDocuments(std::vector<Uuid>(distinct.begin(), distinct.end()));
  }
  if (!idsSupplied) return snapshot;  // fresh random identifiers cannot be stored yet
  const std::unordered_set<Uuid> wanted(ids.begin(), ids.end());
  for (SemblantDocument& document : m_storageProvider->loadDocuments())
    if (wanted.contains(document.id)) snapshot.insert_or_assign(document.id, std::move(document));
  return snapshot;
}

// Never throws: every failing step is logged and the roll-back goes on with the next.
void SemblantKit::rollbackAddition(const std::vector<SemblantDocument>& documents,
                                   const std::vector<Uuid>& indexedIDs, const Snapshot& snapshot) {
  for (const Uuid& id : indexedIDs) {
    try {
      m_searchEngine->removeDocument(id);
    } catch (const std::exception& error) {
      kitLogger().error("Failed to rollback search index for {}: {}", id.toString(), error.what());
    }
  }
  for (const SemblantDocument& document : documents) {
    const auto earlier = snapshot.find(document.id);
    if (earlier != snapshot.end()) {
      try {
        m_storageProvider->updateDocument(earlier->second);
      } catch (const std::exception& error) {
        kitLogger().error("Failed to restore stored document {}: {}", document.id.toString(), error.what());
      }
      continue;
    }
    try {
      m_storageProvider->deleteDocument(document.id);
    } catch (const std::exception& error) {
      // After a failed save some documents were never written: nothing to undo for those.
      if (!isMissingFile(error))
        kitLogger().error("Failed to rollback stored document {}: {}", document.id.toString(), error.what());
    }
  }
  for (const Uuid& id : indexedIDs) {
    const auto earlier = snapshot.find(id);
    if (earlier == snapshot.end()) continue;
    try {
      m_searchEngine->indexDocument(earlier->second);
    } catch (const std::exception& error) {
      kitLogger().error("Failed to restore search index for {}: {}", id.toString(), error.what());
    }
  }
}

// ---- Searching and maintenance

std::vector<SemblantSearchResult> SemblantKit::search(const SearchQuery& query,
                                                      std::optional<std::int64_t> numResults,
                                                      std::optional<float> threshold) {
  // A text query is embedded by the engine under the lock; a model that is still to be loaded
  // or downloaded is loaded before it, so other operations do not wait for that.
  if (!query.isVector()) m_embedder->prepare(std::stop_token());
  std::lock_guard lock(m_mutex);
  if (query.isVector() && static_cast<std::int64_t>(query.vector().size()) != m_dimension)
    throw SemblantError::dimensionMismatch(m_dimension, static_cast<std::int64_t>(query.vector().size()));
  const auto& defaults = m_config.searchOptions();
  const SearchOptions options(numResults.value_or(defaults.defaultNumResults),
                              threshold ? threshold : defaults.minThreshold);
  return m_searchEngine->search(query, *m_storageProvider, options);
}

void SemblantKit::reset() {
  std::lock_guard lock(m_mutex);
  std::vector<Uuid> ids;
  for (const SemblantDocument& document : m_storageProvider->loadDocuments()) ids.push_back(document.id);
  deleteDocumentsLocked(ids);
}

void SemblantKit::deleteDocuments(const std::vector<Uuid>& ids) {
  std::lock_guard lock(m_mutex);
  deleteDocumentsLocked(ids);
}

void SemblantKit::deleteDocumentsLocked(const std::vector<Uuid>& ids) {
  for (const Uuid& id : ids) {
    m_storageProvider->deleteDocument(id);
    m_searchEngine->removeDocument(id);
  }
}

void SemblantKit::updateDocument(const Uuid& id, const std::string& newText) {
  {
    // Asked first so that an unknown identifier costs no embedding.
    std::lock_guard lock(m_mutex);
    if (!storedDocument(id)) throw SemblantError::documentNotFound(id);
  }
  const std::vector<float> embedding = m_embedder->embed(newText);
  if (static_cast<std::int64_t>(embedding.size()) != m_dimension)
    throw SemblantError::dimensionMismatch(m_dimension, static_cast<std::int64_t>(embedding.size()));
  std::vector<float> unitEmbedding = VectorMath::normalize(embedding);

  std::lock_guard lock(m_mutex);
  // Asked again: a delete that landed while the text was being embedded wins, rather than the
  // update bringing the document back.
  const std::optional<SemblantDocument> stored = storedDocument(id);
  if (!stored) throw SemblantError::documentNotFound(id);
  const SemblantDocument updated(id, newText, std::move(unitEmbedding), stored->createdAt);
  m_storageProvider->saveDocument(updated);
  m_searchEngine->removeDocument(id);
  m_searchEngine->indexDocument(updated);
}

std::optional<SemblantDocument> SemblantKit::storedDocument(const Uuid& id) {
  if (auto* indexed = dynamic_cast<IndexedSemblantStorage*>(m_storageProvider.get())) {
    auto found = indexed->loadDocuments(std::vector<Uuid>{id});
    if (auto entry = found.find(id); entry != found.end()) return std::move(entry->second);
    return std::nullopt;
  }
  for (SemblantDocument& document : m_storageProvider->loadDocuments())
    if (document.id == id) return std::move(document);
  return std::nullopt;
}

std::int64_t SemblantKit::documentCount() {
  std::lock_guard lock(m_mutex);
  return m_storageProvider->getTotalDocumentCount();
}

std::vector<SemblantDocument> SemblantKit::getAllDocuments() {
  std::lock_guard lock(m_mutex);
  return m_storageProvider->loadDocuments();
}

}  // namespace semblant
