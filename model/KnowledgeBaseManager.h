#pragma once

#include <QFuture>
#include <QObject>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/KnowledgeBaseMetadata.h"
#include "model/KnowledgeBaseServices.h"

namespace spdlog {
class logger;
}

namespace mindloom {
namespace platform::files {
class JsonFile;
}

class KnowledgeGraphStoreCache;

// The registry of knowledge bases, kept in "knowledge_bases.json" in the documents folder.
// It reads the file once when created; from then on the list in memory is authoritative and
// the file is rewritten (atomically) before every create and delete shows: a change that
// cannot be saved is not made, and its failure is logged at error level and handed to the
// caller. A file that cannot be read is moved aside before anything is saved, so one bad file
// never costs the user every knowledge base.
// Main thread only.
class KnowledgeBaseManager : public QObject {
  Q_OBJECT

 public:
  // What the registry uses of the other services. A null one stands for a service the
  // application does not have yet: no known embedding width, no vector stores, no open
  // graph stores.
  struct Services {
    std::shared_ptr<EmbeddingDimensionSource> embeddingDimensions;
    std::shared_ptr<VectorStorageRemover> vectorStorage;
    KnowledgeGraphStoreCache* graphStores = nullptr;
  };

  static constexpr const char* kMetadataFileName = "knowledge_bases.json";
  // Recorded when no embedding model is loaded to say otherwise.
  static constexpr std::int64_t kDefaultEmbeddingDimension = 768;
  // What the user is told when the registry file could not be read; framed by the path it was
  // moved to.
  static constexpr const char* kUnreadableRegistryText =
      "The list of knowledge bases could not be read and was set aside in {}.";

  // Loads the registry of `documentsFolder` at once.
  KnowledgeBaseManager(std::filesystem::path documentsFolder, Services services, QObject* parent = nullptr);
  ~KnowledgeBaseManager() override;

  // In file order; new knowledge bases are appended.
  const std::vector<KnowledgeBaseMetadata>& knowledgeBases() const { return m_knowledgeBases; }
  // "<documents>/kb_<ID>.sqlite", the id in upper case. Does not check that the file exists.
  std::filesystem::path databaseURL(const Uuid& knowledgeBaseId) const;
  std::filesystem::path metadataURL() const;
  // The registry file read at creation could not be read and was moved aside:
  // kUnreadableRegistryText with where it went. None when it read whole or was absent.
  const std::optional<std::string>& loadNotice() const { return m_loadNotice; }

  // Appends and saves a knowledge base named exactly `name` (no trimming, duplicates allowed)
  // once the embedding width is known (768 when none is), and returns it. When the list cannot
  // be saved, nothing is appended and the future carries the failure (FileError).
  QFuture<KnowledgeBaseMetadata> createKnowledgeBase(std::string name,
                                                     std::optional<std::string> description = {});
  // Saves the list without the knowledge base's records, then removes them; then has the import queue
  // cancel the knowledge base's imports and waits, off the main thread, for its run to end;
  // then, on a worker thread, closes its graph store, deletes its database file with its SQLite
  // side files, and removes its vector store. The returned future finishes when that
  // background work is done. Throws FileError when the list cannot be saved: the knowledge
  // base then stays and nothing of it is removed.
  QFuture<void> deleteKnowledgeBase(const KnowledgeBaseMetadata& knowledgeBase);

  // The import queue registers itself when it is created over this registry, and clears the
  // registration (null) before it goes. Without one, a deletion cancels nothing.
  void setImportCanceller(ImportCanceller* canceller) { m_importCanceller = canceller; }

 signals:
  void knowledgeBasesChanged();

 private:
  void loadKnowledgeBases();
  // Writes the list as the registry file. Throws FileError, logged, when it cannot be written.
  void saveKnowledgeBases(const std::vector<KnowledgeBaseMetadata>& knowledgeBases);

  const std::filesystem::path m_documentsFolder;
  const Services m_services;
  const std::shared_ptr<spdlog::logger> m_logger;
  const std::unique_ptr<platform::files::JsonFile> m_registryFile;
  std::vector<KnowledgeBaseMetadata> m_knowledgeBases;
  std::optional<std::string> m_loadNotice;
  ImportCanceller* m_importCanceller = nullptr;
};

}  // namespace mindloom
