#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/ImportAnalysis.h"
#include "model/GraphNode.h"

namespace spdlog {
class logger;
}

namespace mindloom {

class KnowledgeGraphStore;
class KnowledgeGraphStoreCache;
class LanguageModelChat;
class SemblantKitManager;

// One entity line of the model's answer: "name|type|description".
struct ExtractedEntity {
  std::string name;
  std::string type;     // the model's category word; any text
  std::string context;  // the description; empty for a line of two fields
  friend bool operator==(const ExtractedEntity&, const ExtractedEntity&) = default;
};

// One relation line of the model's answer: "source|relation|target".
struct ExtractedRelation {
  std::string sourceEntity;
  std::string relation;
  std::string targetEntity;
  friend bool operator==(const ExtractedRelation&, const ExtractedRelation&) = default;
};

// The worker behind an import task. For each file of a run, in order: the file's text is
// extracted; the whole text becomes one document of the knowledge base's vector store; the
// language model names the entities of its first 2000 characters and their relations; then the
// document node (same identifier as the vector document), the entity nodes and their edges are
// written to the knowledge base's graph in one transaction. So a file that reached the graph
// reached the vector store before it, and a run cut off in the middle leaves at most a vector
// document without graph content, which settleInterruptedRun removes.
//
// A file is completed only once both writes are done. One that yields no text (or white space
// only), or whose extraction throws, fails with a reason and the run goes on; one whose
// document or graph content cannot be written ends the run (AnalysisError storageFailed) and
// leaves neither, so the task can go on from it.
//
// Edges: "contains" document -> entity (1.0); the model's relation word between two entities
// (0.8); "mentions" chunk -> entity (0.6) and "co_occurs" between two entities (0.3 per shared
// chunk, at most 1.0), the last two only where the graph holds chunk nodes of the file.
//
// Model answers and file text are logged at debug level only.
// Thread-safe: it keeps no state between calls; the import queue runs one run at a time.
class AnalysisService : public ImportAnalysis {
 public:
  // The file's text; throws when it cannot be had, and ExtractionStopped when the stop is
  // requested before it is all read (FileIngestionService::extractText).
  using TextExtractor = std::function<std::string(const std::filesystem::path& file, std::stop_token stop)>;

  struct Services {
    TextExtractor extractText;
    SemblantKitManager* vectorStores = nullptr;
    KnowledgeGraphStoreCache* graphStores = nullptr;
    // The graph database file of a knowledge base (KnowledgeBaseManager::databaseURL).
    std::function<std::filesystem::path(const Uuid& knowledgeBaseId)> graphDatabaseFile;
    LanguageModelChat* languageModel = nullptr;
  };

  // How much of a file's text the model sees, and how much a document node keeps as summary,
  // in characters as a reader counts them.
  static constexpr std::size_t kModelTextCharacters = 2000;
  static constexpr std::size_t kSummaryCharacters = 500;
  // How often a paused run asks again whether it may go on.
  static constexpr std::chrono::milliseconds kPausePollInterval{500};

  // Every service must outlive the analysis.
  explicit AnalysisService(Services services);
  ~AnalysisService() override;
  AnalysisService(const AnalysisService&) = delete;
  AnalysisService& operator=(const AnalysisService&) = delete;

  void analyzeFiles(const Uuid& taskId, const std::vector<ImportFile>& files,
                    const KnowledgeBaseMetadata& knowledgeBase, std::int64_t startIndex,
                    std::int64_t totalCount, const AnalysisCallbacks& callbacks = {},
                    std::stop_token stop = {}) override;
  std::int64_t settleInterruptedRun(const Uuid& taskId, const KnowledgeBaseMetadata& knowledgeBase,
                                    std::int64_t firstUnfinished, std::int64_t fileCount) override;

  // The identifier of the document (and document node) of the file at `position` of a task:
  // the same for the same two values, different for any other pair.
  static Uuid documentId(const Uuid& taskId, std::int64_t position);

  // Asks the model for the entities and relations of `text` and writes, in one transaction of
  // `store`, `documentNode` with the entity nodes and edges; true once that is committed. Logs
  // "Document node not found for <name>, skipping entity creation", writes nothing and gives
  // false when the node or the transaction cannot be written. The model's failures give no
  // entities or no relations. Throws AnalysisError cancelledByUser, having written nothing,
  // when `stop` is requested before the transaction commits: a stopped answer is not a failure
  // of the model, and must not cost the entities.
  bool createEntitiesAndRelations(const std::string& text, const GraphNode& documentNode,
                                  KnowledgeGraphStore& store, std::stop_token stop = {});

  // The model's entities of the text's first 2000 characters; none when the model fails.
  // Throws AnalysisError cancelledByUser when `stop` is requested during the request.
  std::vector<ExtractedEntity> extractEntities(const std::string& text, std::stop_token stop = {});
  // The model's relations between `entities` in the text's first 2000 characters; none when the
  // model fails. Throws AnalysisError cancelledByUser when `stop` is requested during the request.
  std::vector<ExtractedRelation> extractRelations(const std::string& text,
                                                  const std::vector<ExtractedEntity>& entities,
                                                  std::stop_token stop = {});

  // Lenient readers of the model's answers: lines that do not fit are dropped, never an error.
  // Only the text after the first "</think>" counts, when there is one.
  std::vector<ExtractedEntity> parseEntities(std::string_view answer) const;
  // Keeps the relations whose two ends are names of `entities` (exact) and whose word is not empty.
  std::vector<ExtractedRelation> parseRelations(std::string_view answer,
                                                const std::vector<ExtractedEntity>& entities) const;

  // The prompts, each followed by (at most) the first 2000 characters of the text.
  static std::string entityPrompt(std::string_view text);
  static std::string relationPrompt(std::string_view text, const std::vector<ExtractedEntity>& entities);

 private:
  // Whether the file got to its end; false when a stop cut it short, nothing of it kept. A file
  // that got to its end without becoming a document leaves why in `failure`. Throws
  // AnalysisError storageFailed when a store cannot be written.
  bool processFile(const ImportFile& file, const Uuid& documentId, const KnowledgeBaseMetadata& knowledgeBase,
                   KnowledgeGraphStore& store, const AnalysisCallbacks& callbacks,
                   const std::stop_token& stop, std::optional<std::string>& failure);
  // Nothing once the file is stored in both stores; otherwise why it did not become a document.
  // Throws what extraction throws, AnalysisError cancelledByUser when `stop` cut it short, and
  // AnalysisError storageFailed when a store cannot be written.
  std::optional<std::string> analyzeFile(const ImportFile& file, const Uuid& documentId,
                                         const KnowledgeBaseMetadata& knowledgeBase,
                                         KnowledgeGraphStore& store, std::stop_token stop);
  void waitWhilePaused(const AnalysisCallbacks& callbacks, const std::stop_token& stop) const;
  void throwIfCancelled(const AnalysisCallbacks& callbacks, const std::stop_token& stop) const;
  std::string askModel(const std::string& prompt, std::stop_token stop);

  const Services m_services;
  const std::shared_ptr<spdlog::logger> m_logger;
};

}  // namespace mindloom
