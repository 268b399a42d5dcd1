/*
 * Writes a loaded decoder model as a GGUF file for llama.cpp. writeGgufModel first records
 * metadata keys and a byte-level GPT-2 tokenizer, then declares each tensor on the writer while
 * collecting a matching Tensor entry, then writes the header and streams every tensor's data in
 * that same order. Matrices keep their BF16 bytes or are dequantized and requantized per row to
 * Q4_0 or Q8_0 on a thread pool, while norm weights and RoPE factors go out as F32. For Llama,
 * query and key rows are reordered within each head to suit llama.cpp's RoPE layout.
 */
#include "bench/inference/GgufModelFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/inference/GgufWriter.h"
#include "platform/inference/Kernels.h"
#include "platform/inference/SafetensorsFormat.h"
#include "platform/inference/ThreadPool.h"

namespace mindloom::bench {
namespace {

using namespace mindloom::platform::inference;

// GPT-2's byte-level alphabet: printable bytes stand for themselves, the others for the code
// points from U+0100 up, in byte order. UTF-8 of byte b's character.
std::string byteToken(int byte) {
  // Bytes '!'..'~', 0xA1..0xAC and 0xAE..0xFF keep their own code point.
  const auto printable = [](int b) {
    return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
  };
  int codePoint = byte;
  if (!printable(byte)) {
    // A non-printable byte maps to 256 plus the number of non-printable bytes below it: byte 0
    // gives U+0100, and space (32, with 0..31 below it) gives 256 + 32 = U+0120.
    codePoint = 256;
    for (int b = 0; b < byte; ++b)
      if (!printable(b)) ++codePoint;
  }
  std::string utf8;
  // Only 68 bytes are non-printable, so code points stay below U+0144 and never need more than two
  // UTF-8 bytes.
  if (codePoint < 0x80) {
    utf8 += static_cast<char>(codePoint);
  } else {
    // Two-byte form, for example U+0120 becomes 0xC4 0xA0.
    utf8 += static_cast<char>(0xC0 | (codePoint >> 6));
    utf8 += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return utf8;
}

void addTokenizer(GgufWriter& file, const ModelConfig& config) {
  std::vector<std::string> tokens;
  std::vector<std::int32_t> types;
  for (int byte = 0; byte < 256; ++byte) {
    tokens.push_back(byteToken(byte));
    types.push_back(1);  // normal
  }
  // Ids from 256 up to vocabSize - 2 get placeholder names, so the list ends with vocabSize
  // entries once the control token is added as the last id.
  for (int id = 256; id < config.vocabSize - 1; ++id) {
    tokens.push_back("t" + std::to_string(id));
    types.push_back(1);
  }
  // llama.cpp wants merges; they matter only for splitting text, which the peer is never given.
  const std::vector<std::string> merges = {"t 2", "t2 5", "t25 6"};
  tokens.push_back("<|endoftext|>");
  types.push_back(3);  // control
  file.addString("tokenizer.ggml.model", "gpt2");
  file.addString("tokenizer.ggml.pre", config.architecture == Architecture::Qwen3 ? "qwen2" : "llama-bpe");
  file.addStrings("tokenizer.ggml.tokens", tokens);
  file.addInt32s("tokenizer.ggml.token_type", types);
  file.addStrings("tokenizer.ggml.merges", merges);
  // BOS and EOS are both the last id, the "<|endoftext|>" control token.
  file.addUint32("tokenizer.ggml.bos_token_id", static_cast<std::uint32_t>(config.vocabSize - 1));
  file.addUint32("tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(config.vocabSize - 1));
}

// Llama 3.1's factors by which each RoPE frequency's wavelength is stretched, as llama.cpp
// reads them from rope_freqs.
std::vector<float> llama3RopeFactors(const ModelConfig& config) {
  // Precondition: ropeScaling is set; the only caller checks it first.
  const Llama3RopeScaling& scaling = *config.ropeScaling;
  const double lowFreqWavelength = scaling.originalMaxPositions / scaling.lowFreqFactor;
  const double highFreqWavelength = scaling.originalMaxPositions / scaling.highFreqFactor;
  std::vector<float> factors;
  // One factor per dimension pair, so headDim / 2 entries.
  for (int i = 0; i < config.headDim; i += 2) {
    const double frequency = 1.0 / std::pow(config.ropeTheta, static_cast<double>(i) / config.headDim);
    const double wavelength = 2.0 * std::numbers::pi / frequency;
    double factor = 1.0;
    // Long wavelengths get the full stretch, short ones (below highFreqWavelength) keep 1.0, and
    // those in between are interpolated.
    if (wavelength > lowFreqWavelength) {
      factor = scaling.factor;
    } else if (wavelength >= highFreqWavelength) {
      const double smooth = (scaling.originalMaxPositions / wavelength - scaling.lowFreqFactor) /
                            (scaling.highFreqFactor - scaling.lowFreqFactor);
      // smooth runs from 0 at lowFreqWavelength to 1 at highFreqWavelength, so the factor moves
      // from scaling.factor to 1.0 without a jump.
      factor = 1.0 / ((1.0 - smooth) / scaling.factor + smooth);
    }
    factors.push_back(static_cast<float>(factor));
  }
  return factors;
}

GgufType typeOf(const WeightMatrix& matrix) {
  if (matrix.format == WeightFormat::BF16) return GgufType::BF16;
  // Only 4 bits is tested, so Affine at any other width is written as Q8_0.
  if (matrix.format == WeightFormat::Affine) return matrix.bits == 4 ? GgufType::Q4_0 : GgufType::Q8_0;
  throw std::runtime_error("GGUF: the bench writes BF16 and 4- and 8-bit weights only");
}

// A tensor of the file: a matrix of the model, or a vector written as F32.
struct Tensor {
  // Null for a vector tensor, whose data is then `values`.
  const WeightMatrix* matrix = nullptr;
  int ropeHeads = 0;  // heads whose rows are reordered for llama.cpp's RoPE, or 0
  std::vector<float> values;
};

// Writes the matrix's rows in slices, each slice converted on all threads.
void writeMatrix(GgufWriter& file, const WeightMatrix& matrix, int ropeHeads, ThreadPool& pool) {
  const GgufType type = typeOf(matrix);
  const std::int64_t rowBytes = ggufRowBytes(type, matrix.cols);
  // With ropeHeads set, each head spans rows / ropeHeads rows; 0 turns the reordering off.
  const std::int64_t headDim = ropeHeads > 0 ? matrix.rows / ropeHeads : 0;
  // Row r of a head holds dimension pair r / 2, of the first half of the head for even r.
  const auto sourceRow = [&](std::int64_t row) {
    if (headDim == 0) return row;
    const std::int64_t head = row / headDim, within = row % headDim;
    // With headDim 8, output rows 0, 1, 2, 3 read source rows 0, 4, 1, 5, interleaving the two
    // halves of the head.
    return head * headDim + (within % 2) * (headDim / 2) + within / 2;
  };
  // About 64 MiB of output per slice, at least one row: rows of 4096 bytes give 16384 rows a
  // slice.
  const std::int64_t sliceRows = std::max<std::int64_t>(1, (std::int64_t{64} << 20) / rowBytes);
  // Sized for a full slice; later slices reuse it and only the last can be shorter.
  std::vector<std::byte> slice(static_cast<std::size_t>(std::min(sliceRows, matrix.rows) * rowBytes));
  for (std::int64_t first = 0; first < matrix.rows; first += sliceRows) {
    const std::int64_t count = std::min(sliceRows, matrix.rows - first);
    // Rows within a slice are independent and each writes its own part of `slice`, so the threads
    // share nothing but reads; each range gets its own float buffer.
    pool.parallelFor(count, [&](std::int64_t begin, std::int64_t end) {
      std::vector<float> values(static_cast<std::size_t>(matrix.cols));
      for (std::int64_t i = begin; i < end; ++i) {
        const std::int64_t row = sourceRow(first + i);
        std::byte* out = slice.data() + i * rowBytes;
        if (type == GgufType::BF16) {
          // A BF16 source row has the same bytes as the GGUF row, so it is copied unchanged.
          std::memcpy(out, matrix.data + row * rowBytes, static_cast<std::size_t>(rowBytes));
          continue;
        }
        // Affine rows go through floats and are requantized into GGUF's block layout.
        platform::inference::dequantizeRow(matrix, row, values);
        if (type == GgufType::Q4_0)
          quantizeQ4_0(values, out);
        else
          quantizeQ8_0(values, out);
      }
    });
    // Runs after parallelFor returns, so the slice is complete; only `count` rows are written for
    // the last, shorter slice.
    file.writeData(std::span(slice).first(static_cast<std::size_t>(count * rowBytes)));
  }
}

}  // namespace

const char* writeGgufModel(const DecoderModel& model, const char* name, const std::filesystem::path& path) {
  const ModelConfig& config = model.config();
  const ModelWeights& weights = model.weights();
  if (config.architecture != Architecture::Qwen3 && config.architecture != Architecture::Llama)
    throw std::runtime_error("GGUF: the bench writes Qwen3 and Llama models only");
  const std::string arch = config.architecture == Architecture::Qwen3 ? "qwen3" : "llama";
  // The embedding's type stands for the whole file in file_type and in the returned name.
  const GgufType type = typeOf(weights.embedding);

  GgufWriter file;
  file.addString("general.architecture", arch);
  file.addString("general.name", name);
  file.addUint32("general.file_type", type == GgufType::Q4_0 ? 2 : type == GgufType::Q8_0 ? 7 : 32);
  file.addUint32(arch + ".vocab_size", static_cast<std::uint32_t>(config.vocabSize));
  file.addUint32(arch + ".context_length", static_cast<std::uint32_t>(config.maxPositions));
  file.addUint32(arch + ".embedding_length", static_cast<std::uint32_t>(config.hiddenSize));
  file.addUint32(arch + ".block_count", static_cast<std::uint32_t>(config.layerCount));
  file.addUint32(arch + ".feed_forward_length", static_cast<std::uint32_t>(config.intermediateSize));
  file.addUint32(arch + ".attention.head_count", static_cast<std::uint32_t>(config.headCount));
  file.addUint32(arch + ".attention.head_count_kv", static_cast<std::uint32_t>(config.kvHeadCount));
  file.addUint32(arch + ".attention.key_length", static_cast<std::uint32_t>(config.headDim));
  file.addUint32(arch + ".attention.value_length", static_cast<std::uint32_t>(config.headDim));
  file.addUint32(arch + ".rope.dimension_count", static_cast<std::uint32_t>(config.headDim));
  file.addFloat32(arch + ".rope.freq_base", static_cast<float>(config.ropeTheta));
  file.addFloat32(arch + ".attention.layer_norm_rms_epsilon", static_cast<float>(config.rmsNormEps));
  addTokenizer(file, config);

  std::vector<Tensor> tensors;
  // Declarations and `tensors` grow together, and data is later written in the order of `tensors`,
  // so the two must never diverge.
  const auto addVector = [&](const std::string& name, std::vector<float> values) {
    file.addTensor(name, GgufType::F32, static_cast<std::int64_t>(values.size()));
    tensors.push_back({.values = std::move(values)});
  };
  const auto addMatrix = [&](const std::string& name, const WeightMatrix& matrix, int ropeHeads) {
    file.addTensor(name, typeOf(matrix), matrix.cols, matrix.rows);
    tensors.push_back({.matrix = &matrix, .ropeHeads = ropeHeads, .values = {}});
  };
  addMatrix("token_embd.weight", weights.embedding, 0);
  addVector("output_norm.weight", weights.finalNorm);
  // With tied embeddings llama.cpp gets no output tensor and uses token_embd.
  if (!config.tieWordEmbeddings) addMatrix("output.weight", weights.outputHead, 0);
  if (config.ropeScaling) addVector("rope_freqs.weight", llama3RopeFactors(config));
  const bool llamaRope = config.architecture == Architecture::Llama;
  for (int index = 0; index < config.layerCount; ++index) {
    const DecoderLayerWeights& layer = weights.layers[static_cast<std::size_t>(index)];
    const std::string prefix = "blk." + std::to_string(index) + ".";
    addVector(prefix + "attn_norm.weight", layer.attentionNorm);
    // Only Llama's query and key rows are reordered, by their own head counts; Qwen3 rows are
    // written as they are.
    addMatrix(prefix + "attn_q.weight", layer.query, llamaRope ? config.headCount : 0);
    addMatrix(prefix + "attn_k.weight", layer.key, llamaRope ? config.kvHeadCount : 0);
    addMatrix(prefix + "attn_v.weight", layer.value, 0);
    addMatrix(prefix + "attn_output.weight", layer.output, 0);
    // keyNorm is written whenever queryNorm is non-empty, so the two must be present together.
    if (!layer.queryNorm.empty()) {
      addVector(prefix + "attn_q_norm.weight", layer.queryNorm);
      addVector(prefix + "attn_k_norm.weight", layer.keyNorm);
    }
    addVector(prefix + "ffn_norm.weight", layer.mlpNorm);
    addMatrix(prefix + "ffn_gate.weight", layer.gate, 0);
    addMatrix(prefix + "ffn_up.weight", layer.up, 0);
    addMatrix(prefix + "ffn_down.weight", layer.down, 0);
  }

  // The header, with all metadata and tensor declarations, has to go out before any tensor data.
  file.writeHeader(path);
  // One pool serves every matrix's slices.
  ThreadPool pool;
  for (const Tensor& tensor : tensors) {
    if (tensor.matrix)
      writeMatrix(file, *tensor.matrix, tensor.ropeHeads, pool);
    else
      file.writeData(std::as_bytes(std::span(tensor.values)));
  }
  // Completes the file after the last tensor's data.
  file.finish();
  return type == GgufType::Q4_0 ? "Q4_0" : type == GgufType::Q8_0 ? "Q8_0" : "BF16";
}

}  // namespace mindloom::bench
