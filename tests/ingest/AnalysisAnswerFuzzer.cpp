// A model's answer may hold any bytes: the parsers keep only lines that fit, and what they keep
// obeys their rules. The prompts cut any text at a character boundary.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "ingest/AnalysisService.h"
#include "platform/base/Graphemes.h"
#include "platform/base/Logging.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mindloom::platform::makeLogger("ziz.mindloom.analysis", "service")->set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using mindloom::platform::characterCount;
  static mindloom::AnalysisService service({});
  const std::string_view answer(reinterpret_cast<const char*>(data), size);

  const auto entities = service.parseEntities(answer);
  std::set<std::string> names;
  for (const auto& entity : entities) {
    const std::size_t length = characterCount(entity.name);
    require(length >= 2 && length <= 49);
    require(!entity.name.starts_with("-"));
    for (const std::string* field : {&entity.name, &entity.type, &entity.context})
      require(field->find('|') == std::string::npos && field->find('\n') == std::string::npos);
    names.insert(entity.name);
  }
  for (const auto& relation : service.parseRelations(answer, entities)) {
    require(names.contains(relation.sourceEntity) && names.contains(relation.targetEntity));
    require(!relation.relation.empty() && relation.relation.find('|') == std::string::npos);
  }

  // As a file's text: the model sees at most 2000 characters of it, cut whole.
  const std::string prompt = mindloom::AnalysisService::entityPrompt(answer);
  const std::string_view sent = std::string_view(prompt).substr(prompt.find("### Text to Process\n") + 20);
  require(answer.starts_with(sent));
  require(characterCount(sent) == std::min<std::size_t>(characterCount(answer), 2000));
  return 0;
}
