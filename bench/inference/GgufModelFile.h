#pragma once

#include <filesystem>

#include "platform/inference/DecoderModel.h"

namespace mindloom::bench {

// Writes `model` as a GGUF file llama.cpp loads: its architecture's metadata (qwen3 or llama
// keys, Llama 3.1's RoPE stretching as the rope_freqs tensor) and a byte-level BPE tokenizer of
// the model's vocabulary size (256 byte tokens, fillers, an end-of-text token), which the peer
// never uses to split text since it is given token ids. BF16 weights are copied byte for byte;
// 4- and 8-bit weights (MLX affine, group 64) are turned back into the floats they stand for
// and quantized to Q4_0 and Q8_0 (symmetric, group 32), the peer's own formats of those widths.
// Llama's query and key rows are reordered as llama.cpp's converter does for its RoPE, which
// pairs neighbouring dimensions rather than the halves of a head. Returns the peer's name of
// the weight format ("Q4_0", "Q8_0" or "BF16"). Throws std::runtime_error on a write failure.
const char* writeGgufModel(const platform::inference::DecoderModel& model, const char* name,
                           const std::filesystem::path& path);

}  // namespace mindloom::bench
