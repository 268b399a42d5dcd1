#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/inference/DecoderModel.h"

namespace mindloom::bench {

// What the bench times on both runtimes: tokens/s, except the first token's seconds.
struct PeerFigures {
  double fill512 = 0.0;
  double fill1500 = 0.0;
  double decode0 = 0.0;
  double decode2048 = 0.0;
  double firstToken1500 = 0.0;
  std::string tokens;  // the peer's first decoded ids, showing that it ran the model
};

// llama.cpp through node-llama-cpp (scripts/setup installs it into .cache/peer): the model
// written as a GGUF file into the temporary folder, timed by bench/inference/llama_cpp_peer.mjs
// on `threads` threads, the file removed again.
class LlamaCppPeer {
 public:
  static constexpr const char* kPackage = "node-llama-cpp 3.21.1";

  // Why the peer cannot run (no node, or the package is not installed), or nothing.
  static std::optional<std::string> missing();

  // Writes `model` as GGUF and then releases it, so that the two runtimes never hold a large
  // model at once. Throws std::runtime_error when the file cannot be written.
  LlamaCppPeer(std::unique_ptr<platform::inference::DecoderModel> model, const char* name);
  ~LlamaCppPeer();
  LlamaCppPeer(const LlamaCppPeer&) = delete;
  LlamaCppPeer& operator=(const LlamaCppPeer&) = delete;

  const char* format() const { return m_format; }  // "Q4_0", "Q8_0" or "BF16"
  // The peer's figures, or nothing when the script failed (its errors went to stderr).
  std::optional<PeerFigures> run(int threads) const;

 private:
  std::string m_path;
  const char* m_format;
  int m_vocabSize;
};

}  // namespace mindloom::bench
