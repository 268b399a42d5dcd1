/*
 * Runs llama.cpp through a node script as a speed peer: the constructor writes the model to a GGUF
 * file in the temporary folder, named by process id; run launches the script on that file and
 * reads its figures from stdout; the destructor deletes the file. missing reports beforehand
 * whether node and the package are present.
 */
#include "bench/inference/LlamaCppPeer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "bench/inference/GgufModelFile.h"

namespace mindloom::bench {
namespace {

namespace fs = std::filesystem;

// Shell single-quoting: each embedded quote becomes '\'' so that it's turns into 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::optional<std::string> LlamaCppPeer::missing() {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not on the PATH";
  const fs::path package =
      fs::path(MINDLOOM_PEER_PACKAGES) / "node_modules" / "node-llama-cpp" / "package.json";
  if (!fs::exists(package))
    return std::string(kPackage) + " is not installed in " + MINDLOOM_PEER_PACKAGES +
           " (scripts/setup installs it)";
  return std::nullopt;
}

// The process id in the file name keeps concurrent bench processes from sharing a file.
LlamaCppPeer::LlamaCppPeer(std::unique_ptr<platform::inference::DecoderModel> model, const char* name)
    : m_path((fs::temp_directory_path() / ("mindloom-bench-peer-" + std::to_string(getpid()) + ".gguf"))
                 .string()),
      m_vocabSize(model->config().vocabSize) {
  m_format = writeGgufModel(*model, name, m_path);
}

LlamaCppPeer::~LlamaCppPeer() {
  // The error_code overload keeps a failed or needless removal from throwing out of the
  // destructor.
  std::error_code ignored;
  fs::remove(m_path, ignored);
}

std::optional<PeerFigures> LlamaCppPeer::run(int threads) const {
  const std::string command = "node " + quoted(MINDLOOM_PEER_SCRIPT) + " " + quoted(MINDLOOM_PEER_PACKAGES) +
                              " " + quoted(m_path) + " " + std::to_string(threads) + " " +
                              std::to_string(m_vocabSize);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::map<std::string, std::string> lines;
  char buffer[4096];
  // Each stdout line is split into its first word and the rest; a repeated name keeps its last
  // value.
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    std::istringstream line(buffer);
    std::string name, rest;
    line >> name;
    std::getline(line >> std::ws, rest);
    lines[name] = rest;
  }
  // A nonzero exit status of the script counts as failure, even when figures were printed.
  if (pclose(pipe) != 0) return std::nullopt;
  PeerFigures figures;
  const std::pair<const char*, double*> numbers[] = {
      {"fill512", &figures.fill512},
      {"fill1500", &figures.fill1500},
      {"decode0", &figures.decode0},
      {"decode2048", &figures.decode2048},
      {"firstToken1500", &figures.firstToken1500},
  };
  // All five numbers are required; tokens is optional and stays empty when not printed, since
  // operator[] inserts it.
  for (const auto& [name, value] : numbers) {
    if (!lines.contains(name)) return std::nullopt;
    *value = std::stod(lines[name]);
  }
  figures.tokens = lines["tokens"];
  return figures;
}

}  // namespace mindloom::bench
