// Controls benchmark: how soon Pause, Cancel, Close and Quit take effect at each stage of an
// import, against the same run left alone from the same point. Two files: a large generated
// text file (204 MB unless told) and a 50-page scanned PDF. The stages:
//   reading      the text file's extraction
//   download     the embedding model's first download, from a model hub on loopback that holds
//                the rest of the weights back after their first 4 KB (for 5 s when the run is
//                left alone): the run's store opens for the text file with no model on disk
//   storing      from the end of its extraction to its embedding (normalising the text)
//   embedding    the vector store's embedder: a Model2Vec model of the default's size, 128 wide
//                over Qwen3's byte-level BPE tokenizer of 151,669 tokens (fetched test data)
//   saving       from the end of the embedding (the vector document's file and index)
//   generation   the model's entity answer: a stand-in that decodes one token per 40 ms of
//                work, up to 250 tokens, and looks at its stop token between tokens, as the
//                generator does
//   recognition  the scanned PDF's pages
// Each control is given 300 ms after its stage began (at once for the stages that begin at
// the end of another). Pause, Cancel and Close are timed in this process, from the call to the
// run's stop: for Pause until the run has set the file aside ("Stopped processing file"), for
// Cancel and Close until the run has ended. Quit is timed from the quit request to the exit of
// a child process that runs the import as the application does and quits as its window does.
// The baseline: how long the same run, left alone, goes on from the same point to the end of
// the file. Targets: 1 s for Pause, Cancel and Close, 2 s from Quit to exit.
//
// Usage: controls_bench [--megabytes N] [--pages N] [--runs N] [--stages name,...] [work folder]
// (default 204 MB, 50 pages, 3 runs, every stage; the log goes to standard error; the work folder
// defaults to controls-bench-data beside the program and keeps the generated files for the next
// run).

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "bench/common/ImportPipeline.h"
#include "bench/common/QuitTiming.h"
#include "bench/common/RandomModel2Vec.h"
#include "bench/common/WordsText.h"
#include "extract/FileIngestionService.h"
#include "extract/OCRService.h"
#include "ingest/AnalysisError.h"
#include "ingest/AnalysisService.h"
#include "ingest/ImportTaskManager.h"
#include "ingest/LanguageModelChat.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "platform/base/Logging.h"
#include "runtime/models/HubModelFetcher.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/FixtureHub.h"
#include "tests/fixtures/RenderedDocuments.h"
#include "tests/fixtures/TinyChatModelFixture.h"

using namespace mindloom;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kEmbeddingWidth = 128;
constexpr const char* kEmbeddingModelFolder = "embedding-model-bpe";
constexpr auto kIntoStage = std::chrono::milliseconds(300);
constexpr auto kTokenWork = std::chrono::milliseconds(40);
constexpr int kAnswerTokens = 250;
constexpr double kStopTarget = 1.0;
constexpr double kQuitTarget = 2.0;
// The download stage's model on the hub, and how its transfer is held.
const std::string kHubModel = "bench/controls-embedding";
constexpr std::size_t kHeldBytes = 4096;
constexpr auto kHeldTransfer = std::chrono::seconds(5);

enum class Stage { Reading, Download, Storing, Embedding, Saving, Generation, Recognition };
enum class Control { Pause, Cancel, Close, Quit };

const std::vector<std::pair<Stage, const char*>> kStages = {
    {Stage::Reading, "reading"},        {Stage::Download, "download"}, {Stage::Storing, "storing"},
    {Stage::Embedding, "embedding"},    {Stage::Saving, "saving"},     {Stage::Generation, "generation"},
    {Stage::Recognition, "recognition"}};
const std::vector<std::pair<Control, const char*>> kControls = {{Control::Pause, "pause"},
                                                                {Control::Cancel, "cancel"},
                                                                {Control::Close, "close"},
                                                                {Control::Quit, "quit"}};

const char* stageName(Stage stage) {
  for (const auto& [value, name] : kStages)
    if (value == stage) return name;
  return "";
}

void require(bool condition, const std::string& what) {
  if (condition) return;
  std::fprintf(stderr, "controls_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- Input files

void writeScannedPdf(const fs::path& file, int pages) {
  if (fs::exists(file)) return;
  std::vector<testing::PdfPage> pdfPages;
  for (int page = 0; page < pages; ++page)
    pdfPages.push_back(testing::scannedPage({QStringLiteral("Page %1 of the scanned report").arg(page + 1),
                                             QStringLiteral("Quarterly figures and notes"),
                                             QStringLiteral("Reviewed by the records office")}));
  testing::writePdf(file, pdfPages);
}

// ---- Seeing the stages

// When each stage began, and when the run set its file aside after a stop.
class Probe {
 public:
  void mark(Stage stage) {
    std::lock_guard lock(m_mutex);
    m_began.try_emplace(stage, Clock::now());
    m_changed.notify_all();
    if (onMark) onMark(stage);
  }
  void markSetAside() {
    std::lock_guard lock(m_mutex);
    m_setAside = Clock::now();
    m_changed.notify_all();
  }
  std::optional<Clock::time_point> waitFor(Stage stage, std::chrono::seconds timeout) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_began.contains(stage); });
    const auto found = m_began.find(stage);
    return found == m_began.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<Clock::time_point> waitForSetAside(std::chrono::seconds timeout) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_setAside.has_value(); });
    return m_setAside;
  }
  std::optional<Clock::time_point> began(Stage stage) {
    std::lock_guard lock(m_mutex);
    const auto found = m_began.find(stage);
    return found == m_began.end() ? std::nullopt : std::optional(found->second);
  }

  std::function<void(Stage)> onMark;  // set before the run starts

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<Stage, Clock::time_point> m_began;
  std::optional<Clock::time_point> m_setAside;
};

class SetAsideSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit SetAsideSink(Probe& probe) : m_probe(probe) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (std::string_view(message.payload.data(), message.payload.size())
            .starts_with("Stopped processing file"))
      m_probe.markSetAside();
  }
  void flush_() override {}

 private:
  Probe& m_probe;
};

class ProbedEmbedder : public semblant::SemblantEmbedder {
 public:
  ProbedEmbedder(std::shared_ptr<semblant::SemblantEmbedder> inner, Probe& probe)
      : m_inner(std::move(inner)), m_probe(probe) {}
  std::int64_t dimension() override { return m_inner->dimension(); }
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) override {
    return m_inner->embed(texts);
  }
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts,
                                        std::stop_token stop) override {
    m_probe.mark(Stage::Embedding);
    auto vectors = m_inner->embed(texts, stop);
    m_probe.mark(Stage::Saving);
    return vectors;
  }
  using SemblantEmbedder::embed;
  void prepare(std::stop_token stop) override { m_inner->prepare(stop); }

 private:
  std::shared_ptr<semblant::SemblantEmbedder> m_inner;
  Probe& m_probe;
};

// Stands in for the generator: one token per kTokenWork of work, the stop seen between tokens.
class DecodingModel : public LanguageModelChat {
 public:
  explicit DecodingModel(Probe& probe) : m_probe(probe) {}
  std::string chat(const std::vector<LLMChatMessage>& messages, const std::string&,
                   std::stop_token stop) override {
    const bool relations = messages.front().content.starts_with("/no_think");
    if (!relations) m_probe.mark(Stage::Generation);
    volatile double sink = 0;
    for (int token = 0; token < kAnswerTokens; ++token) {
      if (stop.stop_requested()) throw AnalysisError::cancelledByUser();
      const auto end = Clock::now() + kTokenWork;
      while (Clock::now() < end) sink = sink + 1.0;
    }
    return relations ? "Report|part_of|Records Office"
                     : "Report|Document|The file\nRecords Office|Organization|Its author";
  }

 private:
  Probe& m_probe;
};

// Where a run's embedding model comes from: the folder, loaded before the run starts; or, for
// the download stage, the hub at `endpoint`, downloaded by the run into `cache`.
struct ModelPlace {
  fs::path folder;
  std::string endpoint;  // empty: the folder
  fs::path cache;
};

// The import pipeline over a fresh documents folder with the stages probed; `model` must
// outlive it. `fetcher`, when given, receives the hub's fetcher.
std::unique_ptr<bench::ImportPipeline> probedPipeline(const fs::path& documents, const ModelPlace& place,
                                                      Probe& probe, DecodingModel& model,
                                                      std::shared_ptr<HubModelFetcher>* fetcher = nullptr) {
  const bench::ImportPipeline::WrapEmbedder wrap =
      [&probe](std::shared_ptr<semblant::SemblantEmbedder> embedder) {
        return std::make_shared<ProbedEmbedder>(std::move(embedder), probe);
      };
  const bench::ImportPipeline::Extract extract = [&probe](FileIngestionService& extraction,
                                                          const fs::path& file, std::stop_token stop) {
    probe.mark(file.extension() == ".pdf" ? Stage::Recognition : Stage::Reading);
    std::string text = extraction.extractText(file, stop);
    probe.mark(Stage::Storing);
    return text;
  };
  if (place.endpoint.empty())
    return std::make_unique<bench::ImportPipeline>(documents, place.folder, wrap, extract, model, "Controls");
  // The download stage begins with the first bytes of the model that arrive.
  auto hubFetcher =
      std::make_shared<HubModelFetcher>(place.endpoint, place.cache, [&probe](const auto& report) {
        if (report.phase == ModelFetchReport::Phase::Transferring) probe.mark(Stage::Download);
      });
  if (fetcher) *fetcher = hubFetcher;
  return std::make_unique<bench::ImportPipeline>(documents, kHubModel, hubFetcher, wrap, extract, model,
                                                 "Controls");
}

void startImport(bench::ImportPipeline& pipeline, const fs::path& file) {
  pipeline.queue().createTask(pipeline.knowledgeBase(), {file});
}

// The moment a control is given: kIntoStage after the stage began, or as soon as it begins
// when it begins at the end of another.
Clock::time_point controlMoment(Stage stage, Clock::time_point began) {
  return stage == Stage::Storing || stage == Stage::Saving ? began : began + kIntoStage;
}

// A served model on loopback for the download stage; its transfers are held one run at a time.
class HeldHub {
 public:
  HeldHub(const fs::path& model, fs::path cache) : m_cache(std::move(cache)) {
    m_hub.addRepository(kHubModel, testing::repositoryFiles(model));
  }
  // Before a run: no model on disk, and the weights held back after their first kHeldBytes.
  ModelPlace hold() {
    fs::remove_all(m_cache);
    m_hub.stallNextTransfer(kHubModel, "model.safetensors", kHeldBytes);
    return {fs::path(), m_hub.endpoint(), m_cache};
  }
  // Sends the rest of the held transfer.
  void release() { m_hub.releaseStall(); }
  // After a run: the held transfer let go, to a client that may have gone, and ended, so the
  // next hold holds only the next transfer.
  void end() {
    m_hub.releaseStall();
    while (m_hub.waitUntilStalled(std::chrono::milliseconds(0)))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fs::remove_all(m_cache);
  }

 private:
  const fs::path m_cache;
  testing::FixtureHub m_hub;
};

// ---- The measurements

struct Paths {
  fs::path work, text, pdf, embeddingModel;
  HeldHub* hub = nullptr;  // for the download stage
  fs::path fileFor(Stage stage) const { return stage == Stage::Recognition ? pdf : text; }
  // Where a run for `stage` takes its model from, its transfer held for the download stage.
  ModelPlace modelFor(Stage stage) const {
    return stage == Stage::Download ? hub->hold() : ModelPlace{embeddingModel, {}, {}};
  }
  void endRun(Stage stage) const {
    if (stage == Stage::Download) hub->end();
  }
};

// How long the file goes on, left alone, from each stage's control moment; none for a stage it
// never reached. `timeline` gets when each stage began, and the end, from the run's start.
// `modelStage` is Stage::Download for a run whose model comes from the hub, which then holds
// the model's transfer for kHeldTransfer.
std::map<Stage, double> leftAlone(const Paths& paths, const fs::path& file, Stage modelStage,
                                  std::string& timeline) {
  const fs::path documents = paths.work / "documents";
  fs::remove_all(documents);
  Probe probe;
  std::map<Stage, double> remaining;
  {
    DecodingModel model(probe);
    const auto pipeline = probedPipeline(documents, paths.modelFor(modelStage), probe, model);
    std::thread releaser;
    if (modelStage == Stage::Download)
      releaser = std::thread([&] {
        if (probe.waitFor(Stage::Download, std::chrono::seconds(600)))
          std::this_thread::sleep_for(kHeldTransfer);
        paths.hub->release();
      });
    const auto start = Clock::now();
    startImport(*pipeline, file);
    const auto end = pipeline->waitForRunEnd();
    if (releaser.joinable()) releaser.join();
    paths.endRun(modelStage);
    std::vector<std::pair<double, const char*>> began;  // in the order the stages began
    for (const auto& [stage, name] : kStages) {
      if (const auto moment = probe.began(stage)) {
        remaining[stage] = std::max(0.0, Seconds(end - controlMoment(stage, *moment)).count());
        began.emplace_back(Seconds(*moment - start).count(), name);
      }
    }
    std::sort(began.begin(), began.end());
    timeline.clear();
    for (const auto& [seconds, name] : began) timeline += fmt::format("{} {:.2f}, ", name, seconds);
    timeline += fmt::format("end {:.2f} s", Seconds(end - start).count());
  }
  fs::remove_all(documents);
  return remaining;
}

// Seconds from the control to the run's stop; none when the stage was never reached.
std::optional<double> stopInProcess(const Paths& paths, Stage stage, Control control) {
  const fs::path documents = paths.work / "documents";
  fs::remove_all(documents);
  Probe probe;
  auto sink = std::make_shared<SetAsideSink>(probe);
  platform::addLogSink(sink);
  std::optional<double> result;
  {
    DecodingModel model(probe);
    const auto pipeline = probedPipeline(documents, paths.modelFor(stage), probe, model);
    startImport(*pipeline, paths.fileFor(stage));
    const Uuid taskId = pipeline->queue().tasks().front().id;
    const auto began = probe.waitFor(stage, std::chrono::seconds(600));
    if (began) {
      std::this_thread::sleep_until(controlMoment(stage, *began));
      const auto given = Clock::now();
      std::optional<Clock::time_point> stopped;
      switch (control) {
        case Control::Pause:
          pipeline->queue().pauseTask(taskId);
          stopped = probe.waitForSetAside(std::chrono::seconds(600));
          break;
        case Control::Cancel:
          pipeline->queue().cancelTask(taskId);
          stopped = pipeline->waitForRunEnd();
          break;
        case Control::Close:
          pipeline->queue().removeTask(taskId);
          stopped = pipeline->waitForRunEnd();
          break;
        case Control::Quit:
          break;
      }
      if (stopped) result = Seconds(*stopped - given).count();
    }
    pipeline->quit();
  }
  paths.endRun(stage);
  platform::removeLogSink(sink);
  fs::remove_all(documents);
  return result;
}

// Seconds from the quit request to the child's exit.
std::optional<double> quitToExit(const Paths& paths, Stage stage) {
  const fs::path documents = paths.work / "documents";
  fs::remove_all(documents);
  const ModelPlace place = paths.modelFor(stage);
  bool started = false;
  const std::optional<double> result = bench::secondsFromQuitToExit(
      {"--child", QString::fromStdString(documents.string()), QString::fromStdString(paths.work.string()),
       QString::fromLatin1(stageName(stage)), QString::fromStdString(paths.fileFor(stage).string()),
       QString::fromStdString(place.endpoint)},
      &started);
  require(started, "the child did not start");
  paths.endRun(stage);
  fs::remove_all(documents);
  return result;
}

// The child: imports the stage's file and, once the stage has gone on for its control moment,
// says "began" and waits for "quit", which it honours as the application honours its window's
// close: the event loop ends, the run is asked to stop and the model fetches are closed, then
// the services go, the import queue first. Its model comes from the hub at `endpoint`, if any.
int runChild(const fs::path& documents, const fs::path& work, const std::string& stageText,
             const fs::path& file, const std::string& endpoint) {
  Stage stage = Stage::Reading;
  for (const auto& [value, name] : kStages)
    if (stageText == name) stage = value;
  Probe probe;
  probe.onMark = [stage](Stage marked) {
    if (marked != stage) return;
    std::thread([stage] {
      if (stage != Stage::Storing && stage != Stage::Saving) std::this_thread::sleep_for(kIntoStage);
      std::cout << "began" << std::endl;
    }).detach();
  };
  bench::quitWhenTold();
  DecodingModel model(probe);
  std::shared_ptr<HubModelFetcher> fetcher;
  const auto pipeline = probedPipeline(
      documents, {work / kEmbeddingModelFolder, endpoint, work / "hub-cache"}, probe, model, &fetcher);
  startImport(*pipeline, file);
  const int result = QCoreApplication::exec();
  pipeline->queue().stopRun();
  if (fetcher) fetcher->close();
  return result;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 6 && arguments[0] == "--child")
    return runChild(arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);

  std::size_t megabytes = 204;
  int pages = 50, runs = 3;
  std::string stageList;  // empty: every stage
  fs::path work = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "controls-bench-data";
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    const bool hasValue = index + 1 < arguments.size();
    if (argument == "--megabytes" && hasValue)
      megabytes = std::stoul(arguments[++index]);
    else if (argument == "--pages" && hasValue)
      pages = std::stoi(arguments[++index]);
    else if (argument == "--runs" && hasValue)
      runs = std::stoi(arguments[++index]);
    else if (argument == "--stages" && hasValue)
      stageList = arguments[++index];
    else
      work = argument;
  }
  require(megabytes > 0 && pages > 0 && runs > 0, "sizes and runs must be positive");
  std::vector<std::pair<Stage, const char*>> stages;
  for (const auto& stage : kStages)
    if (stageList.empty() ||
        ("," + stageList + ",").find(std::string(",") + stage.second + ",") != std::string::npos)
      stages.push_back(stage);
  require(!stages.empty(),
          "--stages names none of: reading, download, storing, embedding, saving, generation, recognition");
  const auto chosen = [&stages](auto&& wanted) {
    return std::any_of(stages.begin(), stages.end(), [&](const auto& stage) { return wanted(stage.first); });
  };
  fs::create_directories(work);
  Paths paths{work, work / ("large-" + std::to_string(megabytes) + "mb.txt"),
              work / ("scanned-" + std::to_string(pages) + "-pages.pdf"), work / kEmbeddingModelFolder};
  bench::writeWordsFile(paths.text, static_cast<std::uintmax_t>(megabytes) << 20, 30);
  writeScannedPdf(paths.pdf, pages);
  bench::writeRealSizeModel2Vec(paths.embeddingModel, kEmbeddingWidth);
  std::optional<HeldHub> hub;
  if (chosen([](Stage stage) { return stage == Stage::Download; }))
    paths.hub = &hub.emplace(paths.embeddingModel, work / "hub-cache");

  // The runs left alone: each gives the baselines of its own stages.
  struct AloneRun {
    const char* name;
    fs::path file;
    Stage modelStage;  // Stage::Download: the model comes from the hub
    bool (*gives)(Stage);
  };
  const AloneRun aloneRuns[] = {
      {"text file", paths.text, Stage::Reading,
       [](Stage stage) { return stage != Stage::Download && stage != Stage::Recognition; }},
      {"text file, model from the hub", paths.text, Stage::Download,
       [](Stage stage) { return stage == Stage::Download; }},
      {"PDF", paths.pdf, Stage::Reading, [](Stage stage) { return stage == Stage::Recognition; }},
  };
  std::map<std::pair<Stage, Control>, std::vector<double>> stops;
  std::map<Stage, std::vector<double>> alone;
  std::map<std::string, std::string> timelines;
  for (int run = 0; run < runs; ++run) {
    for (const AloneRun& aloneRun : aloneRuns) {
      if (!chosen(aloneRun.gives)) continue;
      for (const auto& [stage, seconds] :
           leftAlone(paths, aloneRun.file, aloneRun.modelStage, timelines[aloneRun.name]))
        if (aloneRun.gives(stage)) alone[stage].push_back(seconds);
    }
    for (const auto& [stage, stageText] : stages) {
      for (const auto& [control, controlText] : kControls) {
        const auto seconds =
            control == Control::Quit ? quitToExit(paths, stage) : stopInProcess(paths, stage, control);
        require(seconds.has_value(), std::string("the run never reached ") + stageText);
        stops[{stage, control}].push_back(*seconds);
      }
    }
  }

  std::printf(
      "controls_bench: %zu MB text file, %d-page scanned PDF, Model2Vec embedder (151,669-token BPE "
      "tokenizer, %zu wide), medians of %d runs\n",
      megabytes, pages, kEmbeddingWidth, runs);
  std::printf("  left alone, seconds from the start (last run):\n");
  for (const auto& [name, timeline] : timelines) std::printf("    %s: %s\n", name.c_str(), timeline.c_str());
  std::printf(
      "  seconds from the control to the run's stop (quit: to the process's exit),\n"
      "  against the same run left alone from the same point to the end of the file\n");
  std::printf("  %-12s %-8s %9s %11s %9s  %s\n", "stage", "control", "stop, s", "alone, s", "ratio",
              "target");
  bool allMet = true;
  for (const auto& [stage, stageText] : stages) {
    const double baseline = median(alone[stage]);
    for (const auto& [control, controlText] : kControls) {
      const double stop = median(stops[{stage, control}]);
      const double target = control == Control::Quit ? kQuitTarget : kStopTarget;
      allMet = allMet && stop <= target;
      std::printf("  %-12s %-8s %9.3f %11.3f %9.3f  %s (<= %.0f s)\n", stageText, controlText, stop, baseline,
                  baseline > 0 ? stop / baseline : 0.0, stop <= target ? "met" : "NOT met", target);
    }
  }
  std::printf("  every target %s\n", allMet ? "met" : "NOT met");
  return 0;
}
