#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "model/JsonCoding.h"
#include "model/KnowledgeBaseServices.h"
#include "vectorstore/SemblantDocument.h"

namespace spdlog {
class logger;
}
namespace semblant {
class SemblantEmbedder;
class SemblantKit;
}  // namespace semblant

namespace mindloom {

struct KnowledgeBaseMetadata;

// The application's one gateway to the vector store: one store per knowledge base, opened on
// first use and kept open for the rest of the process, in a folder of its own directly in the
// documents folder ("semblant_<name pieces>_<first 8 of the id>", see storageURL). Every store
// searches with the hybrid vector and BM25 engine behind the keyword fallback, and every text
// is normalised (normalize) before it is stored or searched.
//
// Made at start-up, it removes the temporary files of document writes that the end of the
// last process cut off (".<ID>.json.tmp-XXXXXX" in the stores' folders).
//
// An actor: thread-safe, its operations block. Concurrent first requests for one knowledge base
// share one store, built once; stores of different knowledge bases open concurrently.
class SemblantKitManager : public VectorStorageRemover {
 public:
  // A new embedder for each store that opens; opening a store asks it for its width, which
  // loads (and on a machine's first use downloads) its model.
  using EmbedderFactory = std::function<std::shared_ptr<semblant::SemblantEmbedder>()>;

  // A hit's text is shared with the stored document: a hit on a large document copies none of it.
  struct SearchHit {
    Uuid id;
    semblant::SharedText text;
    double score = 0.0;
    friend bool operator==(const SearchHit&, const SearchHit&) = default;
  };

  // The name's share of a folder name, in bytes: with "semblant_", "_" and eight characters of
  // the id the folder name stays well under the 255 bytes a file system allows.
  static constexpr std::size_t kMaxNameBytes = 200;

  SemblantKitManager(std::filesystem::path documentsFolder, EmbedderFactory makeEmbedder);
  ~SemblantKitManager() override;
  SemblantKitManager(const SemblantKitManager&) = delete;
  SemblantKitManager& operator=(const SemblantKitManager&) = delete;

  // The knowledge base's folder, from the name it carries now: its name split at every
  // character that is not a letter, mark or digit (of any script), the pieces joined by "_",
  // as "semblant_<pieces>_<first eight characters of the id>"; the bare upper-case id when
  // the name holds no letter or digit. Creates nothing.
  std::filesystem::path storageURL(const KnowledgeBaseMetadata& knowledgeBase) const;

  // The knowledge base's open store, opened (its folder created, 0700) on the first request.
  // Throws the folder's FileError or what opening the store throws (the embedder's load);
  // nothing is remembered then, so the next request tries again. Once `stop` is requested,
  // an opening that waits for the embedding model's download ends it, and a request that waits
  // for another request's opening stops waiting (that opening goes on); both throw
  // SemblantError stopped.
  std::shared_ptr<semblant::SemblantKit> store(const KnowledgeBaseMetadata& knowledgeBase,
                                               std::stop_token stop = {});

  // Stores the normalised text as one document under `id`; logs "Added <id> to SemblantKit
  // for KB: <name>". Throws as store() does, and the store's errors (SemblantError
  // invalidInput "Document at index 0 cannot be empty or whitespace-only" for a text that
  // normalises to nothing). Once `stop` is requested, before the text is stored, it throws
  // SemblantError stopped, storing nothing.
  // The text is let go once it is normalised, so a large one is held once while it is
  // embedded and saved.
  void addText(std::string text, const Uuid& id, const KnowledgeBaseMetadata& knowledgeBase,
               std::stop_token stop = {});

  // The store's hits for the normalised query, in the store's order. A query that normalises
  // to nothing gives none, logs "SemblantKit search skipped: empty query" and opens no store.
  // Throws as store() does, and the store's refusals (numResults below 1, a threshold outside
  // 0...1).
  std::vector<SearchHit> search(const std::string& query, const KnowledgeBaseMetadata& knowledgeBase,
                                std::int64_t numResults, std::optional<double> threshold);

  // Trimmed of white space at both ends, every run of white space (line breaks included) made
  // one space, and the spaces between two ideographs of U+4E00...U+9FA5 removed. The text is
  // normalised in its own buffer, so a large text moved in is not held twice. Looks at `stop`
  // as it goes; throws SemblantError stopped once it is requested.
  static std::string normalize(std::string text, const std::stop_token& stop = {});

  // Drops the knowledge base's open store and removes its folder with everything in it; logs
  // "SemblantKit storage removed for KB: <name>" whatever the removal did. Removes nothing but
  // a folder directly inside the documents folder named by storageURL, and follows no link.
  // Never throws.
  void removeStorage(const KnowledgeBaseMetadata& knowledgeBase) override;

  // Why the knowledge base's store could not be opened because its documents' folder cannot be
  // (not a folder, no permission to list it), found without opening the store: no embedding
  // model is loaded and nothing on disk changes. Null when the folder can be listed, or does not
  // exist yet (nothing is stored). A failure is logged ("Failed to open the vector store of KB
  // <name>: <reason>"). Never throws.
  std::exception_ptr storageFailure(const KnowledgeBaseMetadata& knowledgeBase) const;

  // Removes the document stored under `id`, if there is one, and tells whether there was. When
  // the knowledge base's store is not open it works on the store's files, without opening the
  // store (and so without loading an embedding model); while the store is being opened it
  // waits for that only when the document's file exists. Throws the store's or the file's error.
  bool discardDocument(const Uuid& id, const KnowledgeBaseMetadata& knowledgeBase);

 private:
  struct Slot;
  static std::string folderName(const KnowledgeBaseMetadata& knowledgeBase);
  std::shared_ptr<Slot> slotFor(const Uuid& knowledgeBaseId);
  std::shared_ptr<semblant::SemblantKit> openStore(const KnowledgeBaseMetadata& knowledgeBase,
                                                   const std::stop_token& stop);

  const std::filesystem::path m_documentsFolder;
  const EmbedderFactory m_makeEmbedder;
  const std::shared_ptr<spdlog::logger> m_logger;
  std::mutex m_mutex;
  // Guarded by m_mutex; each slot's store by the slot's own mutex.
  std::map<Uuid, std::shared_ptr<Slot>> m_slots;
};

}  // namespace mindloom
