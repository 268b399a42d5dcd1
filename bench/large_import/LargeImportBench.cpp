// Large-import benchmark: one large generated text file (200 MB unless told) imported through
// the queue and the analysis as the application composes them, into both stores and the graph,
// with the tiny chat model answering through the real loader and strategy and an embedder of
// the default's size that tokenizes as the real one: a Model2Vec table of random rows, 128 wide,
// over Qwen3's byte-level BPE tokenizer of 151,669 tokens (from the fetched test data).
// Printed for each run, and as medians:
//   seconds      from the task's creation to the run's end
//   peak         the process's peak resident memory during the import
//   idle after   resident memory once the run has ended, against the same just before it
// against a baseline measured in the same run: reading the file into memory and splitting it
// into words, with its own time and peak. Targets: 20 s, a peak of 1.5 GB, and idle memory
// within 300 MB of what it was before the import.
//
// Usage: large_import_bench [--megabytes N] [--runs N] [work folder]
// (default 200 MB, 3 runs; the work folder defaults to large-import-bench-data beside the
// program and keeps the generated file and models for the next run).

#include <fmt/format.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/ImportPipeline.h"
#include "bench/common/RandomModel2Vec.h"
#include "bench/common/WordsText.h"
#include "ingest/LanguageModelChat.h"
#include "platform/files/AppPaths.h"
#include "runtime/languagemodel/LocalLLMStrategy.h"
#include "runtime/languagemodel/MLXLLMLoader.h"
#include "runtime/models/ModelCatalog.h"
#include "tests/fixtures/TinyChatModelFixture.h"

using namespace mindloom;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kEmbeddingWidth = 128;
constexpr double kSecondsTarget = 20.0;
constexpr double kPeakTarget = 1.5 * 1024 * 1024 * 1024;
constexpr double kIdleTarget = 300.0 * 1024 * 1024;

void require(bool condition, const std::string& what) {
  if (condition) return;
  std::fprintf(stderr, "large_import_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- Memory

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
double statusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) * 1024.0;
  return 0.0;
}
double residentBytes() { return statusBytes("VmRSS"); }
double peakBytes() { return statusBytes("VmHWM"); }
// Starts a new peak from the present resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double megabytes(double bytes) { return bytes / (1024.0 * 1024.0); }

// ---- The baseline

struct Figures {
  double seconds = 0, peak = 0, idleBefore = 0, idleAfter = 0;
};

// The file read into memory and split into words.
Figures readAndSplit(const fs::path& file) {
  resetPeak();
  Figures figures;
  figures.idleBefore = residentBytes();
  const auto start = Clock::now();
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    text.resize(fs::file_size(file));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::size_t wordCount = 0;
  bool inWord = false;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (!space && !inWord) ++wordCount;
    inWord = !space;
  }
  figures.seconds = Seconds(Clock::now() - start).count();
  figures.peak = peakBytes();
  require(wordCount > 0, "the file has no words");
  text = std::string();
  figures.idleAfter = residentBytes();
  return figures;
}

// ---- The import

// The tiny chat model through the real loader and strategy, loaded before any timing.
class TinyModel {
 public:
  explicit TinyModel(const fs::path& caches)
      : m_loader(MLXLLMLoader::Settings{.cachesFolder = caches}), m_strategy(m_loader), m_chat(m_strategy) {
    m_loader.setCurrentModelId(LLMModel::catalog().front().id);
    m_loader.ensureLoaded();
  }
  LanguageModelChat& chat() { return m_chat; }

 private:
  MLXLLMLoader m_loader;
  LocalLLMStrategy m_strategy;
  LocalLLMStrategyChat m_chat;
};

// The import pipeline as the application composes it, over a fresh documents folder.
std::unique_ptr<bench::ImportPipeline> pipelineFor(const fs::path& documents, const fs::path& embeddingModel,
                                                   TinyModel& model) {
  return std::make_unique<bench::ImportPipeline>(
      documents, embeddingModel,
      [](std::shared_ptr<semblant::SemblantEmbedder> embedder) { return embedder; },
      [](FileIngestionService& extraction, const fs::path& file, std::stop_token stop) {
        return extraction.extractText(file, stop);
      },
      model.chat(), "Large import");
}

// Imports the file and runs the event loop until the run has ended.
void importInto(bench::ImportPipeline& pipeline, const fs::path& file) {
  pipeline.queue().createTask(pipeline.knowledgeBase(), {file});
  pipeline.waitForRunEnd();
  const ImportTask task = pipeline.queue().tasks().front();
  require(task.status == ImportTaskStatus::Completed,
          "the import did not complete: " + task.errorMessage.value_or(""));
}

Figures importFile(const fs::path& work, const fs::path& file) {
  const fs::path documents = work / "documents";
  fs::remove_all(documents);
  Figures figures;
  {
    TinyModel model(work / "caches");
    const auto pipeline = pipelineFor(documents, work / "embedding-model-bpe", model);
    resetPeak();
    figures.idleBefore = residentBytes();
    const auto start = Clock::now();
    importInto(*pipeline, file);
    figures.seconds = Seconds(Clock::now() - start).count();
    figures.peak = peakBytes();
    QCoreApplication::processEvents();
    figures.idleAfter = residentBytes();
  }
  fs::remove_all(documents);
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::size_t size = std::size_t{200} << 20;
  int runs = 3;
  fs::path work = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "large-import-bench-data";
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    const bool hasValue = index + 1 < arguments.size();
    if (argument == "--megabytes" && hasValue)
      size = std::stoul(arguments[++index]) << 20;
    else if (argument == "--runs" && hasValue)
      runs = std::stoi(arguments[++index]);
    else
      work = argument;
  }
  require(size > 0 && runs > 0, "the size and the runs must be positive");
  fs::create_directories(work);
  platform::files::AppPaths::overrideRootForTesting(work / "app");
  const fs::path text = work / fmt::format("large-{}mb.txt", size >> 20);
  bench::writeWordsFile(text, size, 31);
  bench::writeRealSizeModel2Vec(work / "embedding-model-bpe", kEmbeddingWidth);
  const fs::path chatModel = work / "caches" / "models" / LLMModel::catalog().front().id;
  if (!fs::exists(chatModel / "model.safetensors")) {
    fs::create_directories(chatModel);
    testing::writeTinyChatModel(chatModel);
  }

  std::vector<Figures> baselines, imports;
  for (int run = 0; run < runs; ++run) {
    baselines.push_back(readAndSplit(text));
    imports.push_back(importFile(work, text));
    const Figures& b = baselines.back();
    const Figures& i = imports.back();
    std::printf(
        "  run %d: baseline %.2f s, peak %.0f MB; import %.2f s, peak %.0f MB, idle %.0f MB before, %.0f MB "
        "after\n",
        run + 1, b.seconds, megabytes(b.peak), i.seconds, megabytes(i.peak), megabytes(i.idleBefore),
        megabytes(i.idleAfter));
  }
  const auto medianOf = [](const std::vector<Figures>& figures, double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : figures) values.push_back(f.*field);
    return median(values);
  };
  const double baseSeconds = medianOf(baselines, &Figures::seconds);
  const double basePeak = medianOf(baselines, &Figures::peak);
  const double seconds = medianOf(imports, &Figures::seconds);
  const double peak = medianOf(imports, &Figures::peak);
  std::vector<double> idleGrowth;
  for (const Figures& f : imports) idleGrowth.push_back(f.idleAfter - f.idleBefore);
  const double growth = median(idleGrowth);

  std::printf(
      "large_import_bench: %zu MB text file, tiny chat model, Model2Vec embedder (151,669-token BPE "
      "tokenizer, %zu wide), medians of %d runs\n",
      size >> 20, kEmbeddingWidth, runs);
  std::printf("  baseline (read and split into words): %.2f s, peak %.0f MB\n", baseSeconds,
              megabytes(basePeak));
  std::printf("  import: %.2f s (%.1fx the baseline), %s (<= %.0f s)\n", seconds, seconds / baseSeconds,
              seconds <= kSecondsTarget ? "met" : "NOT met", kSecondsTarget);
  std::printf("  peak memory: %.0f MB (%.2fx the baseline's), %s (<= %.0f MB)\n", megabytes(peak),
              peak / basePeak, peak <= kPeakTarget ? "met" : "NOT met", megabytes(kPeakTarget));
  std::printf("  idle memory after the import: %+.0f MB against before it, %s (<= %.0f MB)\n",
              megabytes(growth), growth <= kIdleTarget ? "met" : "NOT met", megabytes(kIdleTarget));
  return 0;
}
