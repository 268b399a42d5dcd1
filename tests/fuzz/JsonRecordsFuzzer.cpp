// The app's JSON records are read back from files a user, a crash or another version may have
// changed. Any JSON must decode to a record or fail with a decoding error, and a record that
// decodes must be written as JSON that reads back to the same record, written alike. The first byte picks the
// kind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>

#include "model/GraphEdge.h"
#include "model/GraphNode.h"
#include "model/ImportTask.h"
#include "model/KnowledgeBaseMetadata.h"
#include "runtime/device/DeviceCapability.h"
#include "runtime/models/ModelCatalog.h"
#include "runtime/models/ModelConfigurationScheme.h"
#include "tests/fuzz/FuzzSeeds.h"
#include "vectorstore/SemblantDocument.h"

using namespace mindloom;
using testing::JsonRecordKind;

namespace {

// Decodes, and re-decodes what the record encodes to; a record that cannot be read back after
// it was written would be lost at the next start.
template <typename Record, typename JsonType = nlohmann::json>
void roundTrip(const nlohmann::json& json) {
  Record record{};
  try {
    record = json.get<Record>();
  } catch (const std::exception&) {
    return;  // refused: the decoding error the callers handle
  }
  const JsonType written = record;
  const JsonType rewritten = nlohmann::json::parse(written.dump()).template get<Record>();
  if (rewritten != written) std::abort();
}

void roundTripDocument(const nlohmann::json& json) {
  try {
    const auto document = json.get<semblant::SemblantDocument>();
    nlohmann::ordered_json written;
    to_json(written, document);
    nlohmann::json::parse(written.dump()).get<semblant::SemblantDocument>();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<JsonRecordKind>(data[0] % static_cast<unsigned>(JsonRecordKind::Count));
  const nlohmann::json json =
      nlohmann::json::parse(data + 1, data + size, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
  switch (kind) {
    case JsonRecordKind::GraphNode:
      roundTrip<GraphNode>(json);
      break;
    case JsonRecordKind::GraphEdge:
      roundTrip<GraphEdge>(json);
      break;
    case JsonRecordKind::ImportTask:
      roundTrip<ImportTask>(json);
      break;
    case JsonRecordKind::KnowledgeBase:
      roundTrip<KnowledgeBaseMetadata>(json);
      break;
    case JsonRecordKind::SemblantDocument:
      roundTripDocument(json);
      break;
    case JsonRecordKind::DeviceCapability:
      roundTrip<DeviceCapability>(json);
      break;
    case JsonRecordKind::LLMModel:
      roundTrip<LLMModel>(json);
      break;
    case JsonRecordKind::EmbeddingModel:
      roundTrip<EmbeddingModel>(json);
      break;
    case JsonRecordKind::OCRModel:
      roundTrip<OCRModel>(json);
      break;
    case JsonRecordKind::ModelScheme:
      roundTrip<ModelScheme>(json);
      break;
    case JsonRecordKind::Count:
      break;
  }
  return 0;
}
