// Safetensors files come from the network: any bytes must give a reader whose tensors lie inside
// the file and match their dtype and shape, or an InferenceError.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/inference/InferenceError.h"
#include "platform/inference/SafetensorsFormat.h"
#include "platform/inference/SafetensorsReader.h"

using namespace mindloom::platform::inference;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const SafetensorsReader reader =
        SafetensorsReader::parse(std::string(reinterpret_cast<const char*>(data), size));
    for (const SafetensorsTensor& tensor : reader.tensors()) {
      const std::size_t expected =
          static_cast<std::size_t>(tensor.elementCount()) * dtypeInfo(tensor.dtype).size;
      if (tensor.bytes.size() != expected) std::abort();
      std::uint8_t sum = 0;  // every byte of every tensor must be readable
      for (const std::byte byte : tensor.bytes) sum += static_cast<std::uint8_t>(byte);
      [[maybe_unused]] static volatile std::uint8_t sink;
      sink = sum;
    }
  } catch (const InferenceError&) {
  }
  return 0;
}
