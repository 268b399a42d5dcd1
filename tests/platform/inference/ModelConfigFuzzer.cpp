// config.json comes from the network: any text must give a configuration whose dimensions the
// model code can allocate, or an InferenceError.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/inference/InferenceError.h"
#include "platform/inference/ModelConfig.h"

using namespace mindloom::platform::inference;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    ModelConfig::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const InferenceError&) {
  }
  return 0;
}
