// bench_app_start: the time from process start to the first frame of the main window, with the
// chat history holding 1,000 stored chats, against the smallest Qt Quick application (one
// Window with one Text) started the same way. Both are launched alternately as child
// processes on the same display (run it under xvfb-run) and timed until they report their
// first frame; the medians and their ratio are printed. Target: at most 2x the baseline.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/bench_app_start [runs]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "model/ChatHistoryStore.h"
#include "model/ChatSession.h"

namespace {

constexpr int kStoredChats = 1000;

// Milliseconds from start() to `marker` on the child's standard error; none when it does not
// come within 60 s. The child is killed afterwards.
std::optional<double> timeToFirstFrame(const QString& program, const QProcessEnvironment& environment,
                                       const QByteArray& marker) {
  QProcess child;
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::SeparateChannels);
  child.setStandardOutputFile(QProcess::nullDevice());
  child.setReadChannel(QProcess::StandardError);
  QElapsedTimer clock;
  clock.start();
  child.start(program, {});
  QByteArray seen;
  std::optional<double> elapsed;
  while (clock.elapsed() < 60'000 && child.state() != QProcess::NotRunning) {
    if (!child.waitForReadyRead(100)) continue;
    seen += child.readAllStandardError();
    if (seen.contains(marker)) {
      elapsed = static_cast<double>(clock.nsecsElapsed()) / 1e6;
      break;
    }
  }
  child.kill();
  child.waitForFinished();
  if (!elapsed)
    std::fprintf(stderr, "%s did not report its first frame:\n%s\n", qPrintable(program), seen.constData());
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "bench_app_start needs a display: run it under xvfb-run\n");
    return 1;
  }

  // A home of the application's own, whose chat history holds the stored chats.
  QTemporaryDir home;
  const std::filesystem::path documents =
      std::filesystem::path(home.path().toStdString()) / "data" / "Mindloom";
  std::filesystem::create_directories(documents);
  {
    mindloom::ChatHistoryStore store(documents / mindloom::ChatHistoryStore::kFileName);
    for (int i = 0; i < kStoredChats; ++i)
      store.insert(std::make_unique<mindloom::ChatSession>(mindloom::platform::Uuid::random(),
                                                           "Stored chat " + std::to_string(i),
                                                           std::vector<mindloom::platform::Uuid>{}));
  }
  // Check the fixture before timing anything.
  if (mindloom::ChatHistoryStore(documents / mindloom::ChatHistoryStore::kFileName).sessions().size() !=
      static_cast<std::size_t>(kStoredChats)) {
    std::fprintf(stderr, "the chat history does not hold %d chats\n", kStoredChats);
    return 1;
  }

  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("HOME"), home.path());
  environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
  environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
  // No model hub is reachable: the start-up sequence stops at its prompt, after the first frame.
  environment.insert(QStringLiteral("MINDLOOM_HUB_ENDPOINT"), QStringLiteral("http://127.0.0.1:9"));
  environment.insert(QStringLiteral("SPDLOG_LEVEL"), QStringLiteral("info"));

  const QString app = QStringLiteral(MINDLOOM_APP_BINARY);
  const QString baseline = QStringLiteral(MINDLOOM_BASELINE_BINARY);
  // One launch of each first, so that both start from warm file caches.
  if (!timeToFirstFrame(app, environment, "Main window shown") ||
      !timeToFirstFrame(baseline, environment, "first frame"))
    return 1;
  std::vector<double> appTimes, baselineTimes;
  for (int run = 0; run < runs; ++run) {
    const auto baselineTime = timeToFirstFrame(baseline, environment, "first frame");
    const auto appTime = timeToFirstFrame(app, environment, "Main window shown");
    if (!baselineTime || !appTime) return 1;
    baselineTimes.push_back(*baselineTime);
    appTimes.push_back(*appTime);
  }
  const double appMedian = median(appTimes), baselineMedian = median(baselineTimes);
  std::printf("start to first frame, median of %d runs\n", runs);
  std::printf("  mindloom (%d stored chats)   %8.1f ms\n", kStoredChats, appMedian);
  std::printf("  baseline (Window + Text)    %8.1f ms\n", baselineMedian);
  std::printf("  ratio                       %8.2fx (target <= 2x)\n", appMedian / baselineMedian);
  return 0;
}
