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
// never costs the user every knowledge base; one whose list holds entries that cannot be read
// (or a second entry with an id already listed) is moved aside too, and the entries that can be
// read are loaded and saved anew.
//
// A deleted knowledge base is gone for good: a record of the deletion
// ("kb_<ID>.deleting.json") is written before the list without it is saved, and removed only
// once its import tasks and files are gone, so that a deletion cut off by the end of the
// process is finished at the next launch, once the import queue registers. Only a knowledge
// base the saved list no longer names is removed so, and only its own files.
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
  // Ends the name of the record of a deletion not yet finished, "kb_<ID>.deleting.json".
  static constexpr const char* kDeletionRecordSuffix = ".deleting.json";
  // Recorded when no embedding model is loaded to say otherwise.
  static constexpr std::int64_t kDefaultEmbeddingDimension = 768;
  // What the user is told when the registry file, or some of its entries, could not be read;
  // framed by the path it was moved to (and before it by the number of entries).
  static constexpr const char* kUnreadableRegistryText =
      "The list of knowledge bases could not be read and was set aside in {}.";
  static constexpr const char* kUnreadableEntryText =
      "1 knowledge base could not be read and was set aside in {}.";
  static constexpr const char* kUnreadableEntriesText =
      "{} knowledge bases could not be read and were set aside in {}.";

  // Loads the registry of `documentsFolder` at once.
  KnowledgeBaseManager(std::filesystem::path documentsFolder, Services services, QObject* parent = nullptr);
  ~KnowledgeBaseManager() override;

  // In file order; new knowledge bases are appended.
  const std::vector<KnowledgeBaseMetadata>& knowledgeBases() const { return m_knowledgeBases; }
  // "<documents>/kb_<ID>.sqlite", the id in upper case. Does not check that the file exists.
  std::filesystem::path databaseURL(const Uuid& knowledgeBaseId) const;
  std::filesystem::path metadataURL() const;
  // The registry file read at creation, or some of its entries, could not be read and was
  // moved aside: kUnreadableRegistryText, or the entries' text with how many, with where it
  // went. None when it read whole or was absent.
  const std::optional<std::string>& loadNotice() const { return m_loadNotice; }

  // Appends and saves a knowledge base named exactly `name` (no trimming, duplicates allowed)
  // once the embedding width is known (768 when none is), and returns it. When the list cannot
  // be saved, nothing is appended and the future carries the failure (FileError).
  QFuture<KnowledgeBaseMetadata> createKnowledgeBase(std::string name,
                                                     std::optional<std::string> description = {});
  // Records the deletion, saves the list without the knowledge base's records, then removes
  // them; then has the import queue remove the knowledge base's tasks and waits, off the main
  // thread, for its run to end; then, on a worker thread, closes its graph store, deletes its
  // database file with its SQLite side files (links themselves, never what they point to), and
  // removes its vector store; the record of the deletion goes last, once all that is gone. The
  // returned future finishes when that background work is done. Throws FileError when the
  // deletion or the list cannot be saved: the knowledge base then stays and nothing of it is
  // removed.
  QFuture<void> deleteKnowledgeBase(const KnowledgeBaseMetadata& knowledgeBase);

  // The import queue registers itself once it has loaded its tasks, and clears the registration
  // (null) before it goes. Without one, a deletion removes no task and its record stays for the
  // next launch. A registration goes on with the deletions the last process left unfinished.
  void setImportRemover(ImportRemover* remover);
  // The finishing of the deletions the last process left unfinished, from the registration of
  // the import queue; finished when there was none.
  QFuture<void> interruptedDeletions() const { return m_interruptedDeletions; }

 signals:
  void knowledgeBasesChanged();

 private:
  void loadKnowledgeBases();
  // Writes the list as the registry file. Throws FileError, logged, when it cannot be written.
  void saveKnowledgeBases(const std::vector<KnowledgeBaseMetadata>& knowledgeBases);
  // "<documents>/kb_<ID>.deleting.json": the record of a deletion not yet finished.
  std::filesystem::path deletionRecordURL(const Uuid& knowledgeBaseId) const;
  // The recorded deletions of knowledge bases the list does not name, to finish; the records
  // of those it names (whose list was never saved without them) are removed.
  void findUnfinishedDeletions();
  // Everything of a knowledge base the list no longer names, its record of deletion last.
  QFuture<void> removeKnowledgeBase(const KnowledgeBaseMetadata& knowledgeBase);

  const std::filesystem::path m_documentsFolder;
  const Services m_services;
  const std::shared_ptr<spdlog::logger> m_logger;
  const std::unique_ptr<platform::files::JsonFile> m_registryFile;
  std::vector<KnowledgeBaseMetadata> m_knowledgeBases;
  std::optional<std::string> m_loadNotice;
  ImportRemover* m_importRemover = nullptr;
  std::vector<KnowledgeBaseMetadata> m_unfinishedDeletions;
  QFuture<void> m_interruptedDeletions;
};

}  // namespace mindloom
