// Hostile files benchmark: files built to take a reader's time or memory, each a few kilobytes
// to a few megabytes, read and imported as the application reads and imports them, each case in
// a process of its own (this program, started again with --child):
//   read     the file's text extraction (FileIngestionService::extractText) to its end: seconds,
//            the outcome (read, or the reason it was refused) and the peak resident memory of
//            the process and of the PDF reader it started;
//   stop     seconds from a stop asked 0.2, 1 and 2 s into the read to the read's end;
//   import   the file imported through the queue and the analysis, to the end of the run:
//            seconds, the reason the file failed with, and the peak memory;
//   cancel   seconds from Cancel, 0.5 s into the file's extraction, to the end of the run;
//   quit     seconds from a quit, 0.5 s into the file's extraction, to the process's exit, the
//            run ended as the application ends it when its window closes.
// The baseline of each kind of file is an ordinary file of that kind, read and imported the same
// way in the same run: the ratio says how much longer the hostile file keeps the reader than a
// real one. Targets: each file ends within 3 s and 512 MB (read, or refused with its reason), a
// stop or a Cancel within 1 s, a quit within 2 s. Medians of --runs runs (3 unless told).
//
// Usage: hostile_files_bench [--runs N] [--cases name,...] [work folder]
// (the work folder defaults to hostile-bench-data beside the program; the log goes to standard
// error).

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "bench/common/ImportPipeline.h"
#include "bench/common/QuitTiming.h"
#include "extract/ExtractionStopped.h"
#include "extract/FileIngestionService.h"
#include "extract/IngestionError.h"
#include "extract/OCRService.h"
#include "ingest/AnalysisError.h"
#include "ingest/ImportTaskManager.h"
#include "ingest/LanguageModelChat.h"
#include "tests/fixtures/DocumentFiles.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/HostileDocuments.h"
#include "tests/fixtures/HostileImages.h"
#include "tests/fixtures/HostilePdfs.h"

using namespace mindloom;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr double kEndTarget = 3.0;
constexpr double kMemoryTargetMb = 512;
constexpr double kStopTarget = 1.0;
constexpr double kQuitTarget = 2.0;
constexpr double kStopMoments[] = {0.2, 1.0, 2.0};
constexpr double kImportControlMoment = 0.5;

struct Case {
  const char* name;
  const char* kind;  // the extension, which also names the baseline
  std::function<std::string()> bytes;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"odt-repeated-spaces", "odt", [] { return testing::odtRepeatedSpaces(); }},
      {"pdf-nested-forms", "pdf", [] { return testing::nestedFormsPdf(); }},
      {"pdf-deep-page-tree", "pdf", [] { return testing::deepPageTreePdf(); }},
      {"pdf-inflating-page", "pdf", [] { return testing::inflatingContentPdf(); }},
      {"jpeg-20000-grey", "jpg", [] { return testing::progressiveJpegDeclaring(20000, 20000, false); }},
      {"jpeg-46000-colour", "jpg", [] { return testing::progressiveJpegDeclaring(46000, 46000, true); }},
      {"jpeg-600-scans", "jpg", [] { return testing::progressiveJpegWithScans(4000, 600); }},
      {"rtf-deep-groups", "rtf", [] { return testing::rtfDeepGroups(); }},
      {"docx-nested-elements", "docx", [] { return testing::docxNestedElements(); }},
      {"docx-relationships", "docx", [] { return testing::docxManyRelationships(); }},
  };
  return all;
}

// An ordinary file of each kind, of a few pages' worth of text.
std::string baselineBytes(const std::string& kind) {
  std::string paragraph;
  for (int i = 0; i < 40; ++i) paragraph += "The quarterly report lists the figures of the records office. ";
  if (kind == "pdf") return testing::simplePdf(std::vector<std::string>(5, paragraph.substr(0, 90)));
  if (kind == "odt") return testing::odtArchive("<text:p>" + paragraph + "</text:p>");
  if (kind == "docx") return testing::docxArchive("<w:p><w:r><w:t>" + paragraph + "</w:t></w:r></w:p>");
  if (kind == "rtf") return "{\\rtf1\\ansi " + paragraph + "\\par}";
  return testing::patternImage(640, 480, /*jpeg=*/true);
}

void require(bool condition, const std::string& what) {
  if (condition) return;
  std::fprintf(stderr, "hostile_files_bench: %s\n", what.c_str());
  std::exit(1);
}

// The high-water mark of a process's resident memory, in MB; 0 once it has gone. Read from
// /proc rather than getrusage, whose figure for a process started by another counts the memory
// its starter had when it started it.
double peakMegabytes(const std::string& process) {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The largest peak of the processes this one starts (the PDF reader), looked at every few
// milliseconds while they run: a reader is killed and gone before anyone could ask it at its end.
class ChildrenPeak {
 public:
  ChildrenPeak()
      : m_watcher([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            for (const auto& task : fs::directory_iterator("/proc/self/task")) {
              std::ifstream children(task.path() / "children");
              std::string child;
              while (children >> child) m_peak = std::max(m_peak.load(), peakMegabytes(child));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  double peak() const { return m_peak; }

 private:
  std::atomic<double> m_peak = 0;
  std::jthread m_watcher;
};

ChildrenPeak* childrenPeak = nullptr;

// The child's last line: its peak memory and that of the processes it started.
void printPeaks() {
  std::printf("peak %.1f %.1f\n", peakMegabytes("self"), childrenPeak ? childrenPeak->peak() : 0.0);
  std::fflush(stdout);
}

std::string outcomeOf(const std::function<std::string()>& read) {
  try {
    const std::string text = read();
    return "read (" + std::to_string(text.size()) + " bytes)";
  } catch (const ExtractionStopped&) {
    return "stopped";
  } catch (const std::exception& error) {
    return std::string("refused: ") + error.what();
  }
}

// Answers at once: the hostile files never reach it, the baselines take no time in it.
class ImmediateModel : public LanguageModelChat {
 public:
  std::string chat(const std::vector<LLMChatMessage>& messages, const std::string&,
                   std::stop_token) override {
    return messages.front().content.starts_with("/no_think") ? "Report|part_of|Records Office"
                                                             : "Report|Document|The file";
  }
};

// Says when the pipeline's extraction began, and whether it has ended.
class ExtractionStart {
 public:
  void mark() {
    std::lock_guard lock(m_mutex);
    if (!m_began) m_began = Clock::now();
    m_changed.notify_all();
  }
  void markEnd() { m_ended = true; }
  bool ended() const { return m_ended; }
  Clock::time_point wait() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_began.has_value(); });
    return *m_began;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::optional<Clock::time_point> m_began;
  std::atomic<bool> m_ended = false;
};

std::unique_ptr<bench::ImportPipeline> pipelineFor(const fs::path& work, ExtractionStart& start,
                                                   LanguageModelChat& model) {
  const fs::path documents = work / "documents";
  fs::remove_all(documents);
  return std::make_unique<bench::ImportPipeline>(
      documents, work / "embedding-model", [](auto embedder) { return embedder; },
      [&start](FileIngestionService& extraction, const fs::path& file, std::stop_token stop) {
        start.mark();
        struct EndMark {
          ExtractionStart& start;
          ~EndMark() { start.markEnd(); }
        } endMark{start};
        return extraction.extractText(file, stop);
      },
      model, "Hostile");
}

std::string failureReason(bench::ImportPipeline& pipeline) {
  for (const ImportTask& task : pipeline.queue().tasks())
    if (!task.failedFiles.empty()) return task.failedFiles.front().reason;
  return "";
}

// ---- The child's modes; each prints its figures, then its peaks.

int readMode(const fs::path& file) {
  OCRService ocr;
  FileIngestionService extraction(ocr);
  const auto begin = Clock::now();
  const std::string outcome = outcomeOf([&] { return extraction.extractText(file); });
  std::printf("seconds %.3f\noutcome %s\n", Seconds(Clock::now() - begin).count(), outcome.c_str());
  printPeaks();
  return 0;
}

int stopMode(const fs::path& file, double moment) {
  OCRService ocr;
  FileIngestionService extraction(ocr);
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<Clock::time_point> end;
  std::thread reading([&] {
    outcomeOf([&] { return extraction.extractText(file, stop.get_token()); });
    std::lock_guard lock(mutex);
    end = Clock::now();
    ended.notify_all();
  });
  std::unique_lock lock(mutex);
  const bool endedFirst = ended.wait_for(lock, Seconds(moment), [&] { return end.has_value(); });
  std::optional<double> latency;
  if (!endedFirst) {
    const auto asked = Clock::now();
    stop.request_stop();
    ended.wait(lock, [&] { return end.has_value(); });
    latency = Seconds(*end - asked).count();
  }
  lock.unlock();
  reading.join();
  if (latency)
    std::printf("stop %.3f\n", *latency);
  else
    std::printf("stop ended-before\n");
  printPeaks();
  return 0;
}

int importMode(const fs::path& work, const fs::path& file) {
  ImmediateModel model;
  ExtractionStart start;
  const auto pipeline = pipelineFor(work, start, model);
  const auto begin = Clock::now();
  pipeline->queue().createTask(pipeline->knowledgeBase(), {file});
  const auto end = pipeline->waitForRunEnd();
  const std::string reason = failureReason(*pipeline);
  std::printf("seconds %.3f\noutcome %s\n", Seconds(end - begin).count(),
              reason.empty() ? "imported" : ("failed: " + reason).c_str());
  pipeline->quit();
  printPeaks();
  return 0;
}

int cancelMode(const fs::path& work, const fs::path& file) {
  ImmediateModel model;
  ExtractionStart start;
  const auto pipeline = pipelineFor(work, start, model);
  pipeline->queue().createTask(pipeline->knowledgeBase(), {file});
  const Uuid task = pipeline->queue().tasks().front().id;
  // The event loop runs while the extraction goes on, so the control is given from a timer.
  std::optional<Clock::time_point> given;
  std::thread([&start, &given, pipelinePointer = pipeline.get(), task] {
    std::this_thread::sleep_until(start.wait() + Seconds(kImportControlMoment));
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&given, pipelinePointer, task] {
          if (!pipelinePointer->queue().runningTaskId()) return;
          given = Clock::now();
          pipelinePointer->queue().cancelTask(task);
        },
        Qt::QueuedConnection);
  }).detach();
  const auto end = pipeline->waitForRunEnd();
  if (given)
    std::printf("cancel %.3f\n", Seconds(end - *given).count());
  else
    std::printf("cancel ended-before\n");
  pipeline->quit();
  printPeaks();
  return 0;
}

// As the application: the event loop ends on "quit", then the run is asked to stop and the
// services go, the import queue first.
int quitMode(const fs::path& work, const fs::path& file) {
  ImmediateModel model;
  ExtractionStart start;
  const auto pipeline = pipelineFor(work, start, model);
  std::thread([&start] {
    std::this_thread::sleep_until(start.wait() + Seconds(kImportControlMoment));
    std::cout << (start.ended() ? "ended" : "began") << std::endl;
  }).detach();
  bench::quitWhenTold();
  pipeline->queue().createTask(pipeline->knowledgeBase(), {file});
  const int result = QCoreApplication::exec();
  pipeline->queue().stopRun();
  return result;
}

// ---- The parent

struct ChildResult {
  std::map<std::string, std::string> lines;  // first word: the rest
  double seconds = 0;                        // on the parent's clock, start to exit
};

ChildResult runChild(const QStringList& arguments) {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  const auto begin = Clock::now();
  child.start(QCoreApplication::applicationFilePath(), QStringList{"--child"} + arguments);
  require(child.waitForStarted(), "a child did not start");
  require(child.waitForFinished(1'800'000), "a child did not end within 30 minutes");
  ChildResult result;
  result.seconds = Seconds(Clock::now() - begin).count();
  std::istringstream output(child.readAllStandardOutput().toStdString());
  std::string line;
  while (std::getline(output, line)) {
    const std::size_t space = line.find(' ');
    result.lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return result;
}

// Seconds from "quit" to the child's exit; none when the import ended before the control moment.
std::optional<double> quitToExit(const fs::path& work, const fs::path& file) {
  bool started = false;
  const std::optional<double> result = bench::secondsFromQuitToExit(
      {"--child", "quit", QString::fromStdString(work.string()), QString::fromStdString(file.string())},
      &started);
  require(started, "a child did not start");
  return result;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double number(const ChildResult& result, const std::string& key) {
  const auto found = result.lines.find(key);
  require(found != result.lines.end(), "a child did not say its " + key);
  return std::stod(found->second);
}

// The peaks line: this process's and its reader's, in MB.
std::pair<double, double> peaks(const ChildResult& result) {
  const auto found = result.lines.find("peak");
  require(found != result.lines.end(), "a child did not say its peak");
  std::istringstream values(found->second);
  double self = 0, children = 0;
  values >> self >> children;
  return {self, children};
}

struct Figures {
  std::vector<double> readSeconds, readPeak, readerPeak, importSeconds, importPeak, cancel, quit;
  std::map<double, std::vector<double>> stops;
  int stopsEndedBefore = 0;
  std::string readOutcome, importOutcome;
};

Figures measure(const fs::path& work, const fs::path& file, int runs, bool controls) {
  Figures figures;
  const QString workText = QString::fromStdString(work.string());
  const QString fileText = QString::fromStdString(file.string());
  for (int run = 0; run < runs; ++run) {
    const ChildResult read = runChild({"read", fileText});
    figures.readSeconds.push_back(number(read, "seconds"));
    figures.readOutcome = read.lines.at("outcome");
    const auto [self, reader] = peaks(read);
    figures.readPeak.push_back(self);
    figures.readerPeak.push_back(reader);
    const ChildResult imported = runChild({"import", workText, fileText});
    figures.importSeconds.push_back(number(imported, "seconds"));
    figures.importOutcome = imported.lines.at("outcome");
    const auto [importSelf, importReader] = peaks(imported);
    figures.importPeak.push_back(std::max(importSelf, importReader));
    if (!controls) continue;
    for (const double moment : kStopMoments) {
      const ChildResult stopped = runChild({"stop", fileText, QString::number(moment)});
      if (stopped.lines.at("stop") == "ended-before")
        ++figures.stopsEndedBefore;
      else
        figures.stops[moment].push_back(number(stopped, "stop"));
    }
    const ChildResult cancelled = runChild({"cancel", workText, fileText});
    if (cancelled.lines.at("cancel") != "ended-before") figures.cancel.push_back(number(cancelled, "cancel"));
    if (const auto seconds = quitToExit(work, file)) figures.quit.push_back(*seconds);
  }
  return figures;
}

std::string formatted(const std::vector<double>& values, const char* format = "%.2f") {
  if (values.empty()) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, median(values));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() >= 3 && arguments[0] == "--child") {
    ChildrenPeak peak;
    childrenPeak = &peak;
    const std::string& mode = arguments[1];
    if (mode == "read") return readMode(arguments[2]);
    if (mode == "stop" && arguments.size() == 4) return stopMode(arguments[2], std::stod(arguments[3]));
    if (mode == "import" && arguments.size() == 4) return importMode(arguments[2], arguments[3]);
    if (mode == "cancel" && arguments.size() == 4) return cancelMode(arguments[2], arguments[3]);
    if (mode == "quit" && arguments.size() == 4) return quitMode(arguments[2], arguments[3]);
    return 2;
  }

  int runs = 3;
  std::string caseList;
  fs::path work = fs::path(QCoreApplication::applicationDirPath().toStdString()) / "hostile-bench-data";
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const bool hasValue = index + 1 < arguments.size();
    if (arguments[index] == "--runs" && hasValue)
      runs = std::stoi(arguments[++index]);
    else if (arguments[index] == "--cases" && hasValue)
      caseList = arguments[++index];
    else
      work = arguments[index];
  }
  require(runs > 0, "--runs must be positive");
  fs::create_directories(work / "files");
  testing::writeModel2VecModel(work / "embedding-model", testing::tinyEmbeddingModel());

  std::vector<const Case*> chosen;
  for (const Case& c : cases())
    if (caseList.empty() || ("," + caseList + ",").find(std::string(",") + c.name + ",") != std::string::npos)
      chosen.push_back(&c);
  require(!chosen.empty(), "--cases names none of the cases");

  std::map<std::string, Figures> baselines;
  bool allMet = true;
  std::printf("hostile_files_bench: medians of %d runs; each case in a process of its own\n", runs);
  std::printf("%-22s %8s %7s %6s %7s %9s %7s %7s %6s %6s  %s\n", "case", "size, KB", "read,s", "ratio",
              "peak,MB", "import,s", "peak,MB", "stop,s", "cancel", "quit", "outcome (read; import)");
  for (const Case* c : chosen) {
    if (!baselines.contains(c->kind)) {
      const fs::path file = work / "files" / (std::string("baseline.") + c->kind);
      std::ofstream(file, std::ios::binary) << baselineBytes(c->kind);
      baselines[c->kind] = measure(work, file, runs, false);
      const Figures& baseline = baselines[c->kind];
      std::printf("%-22s %8.1f %7s %6s %7s %9s %7s %7s %6s %6s  %s; %s\n",
                  (std::string("baseline ") + c->kind).c_str(), fs::file_size(file) / 1024.0,
                  formatted(baseline.readSeconds, "%.3f").c_str(), "1",
                  formatted(baseline.readPeak, "%.0f").c_str(), formatted(baseline.importSeconds).c_str(),
                  formatted(baseline.importPeak, "%.0f").c_str(), "-", "-", "-", baseline.readOutcome.c_str(),
                  baseline.importOutcome.c_str());
    }
    const fs::path file = work / "files" / (std::string(c->name) + "." + c->kind);
    if (!fs::exists(file)) std::ofstream(file, std::ios::binary) << c->bytes();
    const Figures figures = measure(work, file, runs, true);
    const double read = median(figures.readSeconds);
    const double peak = std::max(median(figures.readPeak), median(figures.readerPeak));
    double worstStop = 0;
    std::string stops;
    for (const double moment : kStopMoments) {
      if (figures.stops.contains(moment)) worstStop = std::max(worstStop, median(figures.stops.at(moment)));
      stops += (stops.empty() ? "" : "/") +
               formatted(figures.stops.contains(moment) ? figures.stops.at(moment) : std::vector<double>{});
    }
    const bool met = read <= kEndTarget && median(figures.importSeconds) <= kEndTarget &&
                     peak <= kMemoryTargetMb && median(figures.importPeak) <= kMemoryTargetMb &&
                     worstStop <= kStopTarget && median(figures.cancel) <= kStopTarget &&
                     median(figures.quit) <= kQuitTarget;
    allMet = allMet && met;
    const double baselineRead = median(baselines[c->kind].readSeconds);
    std::printf("%-22s %8.1f %7.3f %6.0f %7.0f %9.2f %7.0f %7s %6s %6s  %s; %s%s\n", c->name,
                fs::file_size(file) / 1024.0, read, baselineRead > 0 ? read / baselineRead : 0.0, peak,
                median(figures.importSeconds), median(figures.importPeak), stops.c_str(),
                formatted(figures.cancel).c_str(), formatted(figures.quit).c_str(),
                figures.readOutcome.c_str(), figures.importOutcome.c_str(), met ? "" : "  <- NOT met");
  }
  std::printf(
      "stop: at 0.2/1/2 s into the read; cancel and quit: 0.5 s into the extraction (-: it had ended).\n"
      "peak: the larger of the process's and its PDF reader's resident memory.\ntargets: ends within %.0f s "
      "and %.0f MB, a stop or cancel within %.0f s, a quit within "
      "%.0f s: %s\n",
      kEndTarget, kMemoryTargetMb, kStopTarget, kQuitTarget,
      allMet ? "every target met" : "NOT every target met");
  return 0;
}
