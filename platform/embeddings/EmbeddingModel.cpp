#include "platform/embeddings/EmbeddingModel.h"

#include "platform/embeddings/StaticEmbeddingModel.h"

namespace mindloom::platform::embeddings {

std::unique_ptr<EmbeddingModel> loadEmbeddingModel(EmbeddingModelKind kind,
                                                   const std::filesystem::path& folder) {
  switch (kind) {
    case EmbeddingModelKind::StaticEmbeddings:
      return StaticEmbeddingModel::loadStaticEmbeddings(folder);
    case EmbeddingModelKind::Model2Vec:
      return StaticEmbeddingModel::loadModel2Vec(folder);
  }
  return nullptr;  // unreachable: every kind is handled above
}

}  // namespace mindloom::platform::embeddings
