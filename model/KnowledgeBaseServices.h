#pragma once

#include <QFuture>
#include <cstdint>
#include <optional>

#include "model/JsonCoding.h"

namespace mindloom {

struct KnowledgeBaseMetadata;

// What the registry needs of the import pipeline: the width of the loaded embedding model.
// Called on the main thread; the future finishes on the main thread too.
class EmbeddingDimensionSource {
 public:
  virtual ~EmbeddingDimensionSource() = default;
  // The embedding width the loaded model produces, or none when no model is loaded.
  // Never fails.
  virtual QFuture<std::optional<std::int64_t>> currentEmbeddingDimension() = 0;
};

// What the registry needs of the vector-store adapter: removal of a deleted knowledge base's
// vector store. Called on a worker thread; blocks until done; never throws.
class VectorStorageRemover {
 public:
  virtual ~VectorStorageRemover() = default;
  virtual void removeStorage(const KnowledgeBaseMetadata& knowledgeBase) = 0;
};

// What the registry needs of the import queue when it deletes a knowledge base: its import
// tasks gone from the queue and its file, and any run that writes into it ended, so that no
// file is written into stores that are being closed and removed, and no record of the deleted
// knowledge base's files stays behind. Called on the main thread; the future finishes, on any
// thread, once no run writes into the knowledge base, with whether the queue file without its
// tasks is on disk. Never fails.
class ImportRemover {
 public:
  virtual ~ImportRemover() = default;
  virtual QFuture<bool> removeImports(const Uuid& knowledgeBaseId) = 0;
};

}  // namespace mindloom
