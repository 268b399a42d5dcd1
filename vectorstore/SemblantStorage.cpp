#include "vectorstore/SemblantStorage.h"

#include "vectorstore/SemblantError.h"

namespace semblant {

std::int64_t SemblantStorage::getTotalDocumentCount() {
  return static_cast<std::int64_t>(loadDocuments().size());
}

void SemblantStorage::saveDocuments(const std::vector<SemblantDocument>& documents, std::stop_token stop) {
  for (const SemblantDocument& document : documents) {
    if (stop.stop_requested()) throw SemblantError::stopped();
    saveDocument(document);
  }
}

std::shared_ptr<const DocumentSnapshot> SemblantStorage::loadDocumentSnapshot() {
  std::vector<SemblantDocument> documents = loadDocuments();
  auto snapshot = std::make_shared<DocumentSnapshot>();
  snapshot->reserve(documents.size());
  for (SemblantDocument& document : documents)
    snapshot->push_back(std::make_shared<const SemblantDocument>(std::move(document)));
  return snapshot;
}

std::filesystem::path SemblantStorage::keywordCacheFile() { return {}; }

}  // namespace semblant
