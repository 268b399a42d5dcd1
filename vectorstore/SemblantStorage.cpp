#include "vectorstore/SemblantStorage.h"

namespace semblant {

std::int64_t SemblantStorage::getTotalDocumentCount() {
  return static_cast<std::int64_t>(loadDocuments().size());
}

void SemblantStorage::saveDocuments(const std::vector<SemblantDocument>& documents) {
  for (const SemblantDocument& document : documents) saveDocument(document);
}

std::shared_ptr<const std::vector<SemblantDocument>> SemblantStorage::loadDocumentSnapshot() {
  return std::make_shared<const std::vector<SemblantDocument>>(loadDocuments());
}

}  // namespace semblant
