/*
 * Checks how the monitor turns fetch reports into what the startup screen shows: whether a
 * download is running, its progress, a status line and an error message. Reports go to `apply()`
 * on the calling thread or to `report()` from any thread, which hands them to the main thread.
 * `cancel()` runs the action set with `setCancelAction()`, but only while a transfer is showing.
 */
#include "runtime/startup/ModelFetchMonitor.h"

#include <gmock/gmock.h>

#include <QSignalSpy>

#include "platform/hub/HubError.h"

namespace mindloom {
namespace {

using platform::hub::HubError;
using Phase = ModelFetchReport::Phase;

constexpr const char* kRepo = "minishlab/potion-base-4M";

TEST(ModelFetchMonitorTest, ShowsATransferAndSaysWhyOneFailed) {
  // The steps go through one monitor in order, so each row's expectations rest on the rows before
  // it. The status keeps the last Transferring wording through Finished, Stopped and Failed
  // reports. Progress 0.4567 shows as 45.67%, rounded to "45.7%". The first report, at 0.0, shows
  // no percentage at all.
  const struct {
    const char* name;
    ModelFetchReport report;
    bool isDownloading;
    double progress;
    const char* status;
    bool showError;
    const char* errorMessage;
  } steps[] = {
      {"the transfer begins",
       {kRepo, Phase::Transferring, 0.0, {}},
       true,
       0.0,
       "Downloading Embedding Model: minishlab/potion-base-4M",
       false,
       ""},
      {"bytes arrive",
       {kRepo, Phase::Transferring, 0.4567, {}},
       true,
       0.4567,
       "Downloading Embedding Model: minishlab/potion-base-4M (45.7%)",
       false,
       ""},
      {"the transfer ends",
       {kRepo, Phase::Finished, 1.0, {}},
       false,
       1.0,
       "Downloading Embedding Model: minishlab/potion-base-4M (45.7%)",
       false,
       ""},
      {"the next one begins",
       {kRepo, Phase::Transferring, 0.25, {}},
       true,
       0.25,
       "Downloading Embedding Model: minishlab/potion-base-4M (25.0%)",
       false,
       ""},
      {"its import is paused, which is no failure",
       {kRepo, Phase::Stopped, 0.0, {}},
       false,
       0.0,
       "Downloading Embedding Model: minishlab/potion-base-4M (25.0%)",
       false,
       ""},
      {"the next one loses the network",
       {kRepo, Phase::Failed, 0.0,
        std::make_exception_ptr(HubError::network("https://hub.example.org", "connection refused"))},
       false,
       0.0,
       "Downloading Embedding Model: minishlab/potion-base-4M (25.0%)",
       true,
       "Network connection lost. Please check your network and try again."},
      {"one the user cancels",
       {kRepo, Phase::Failed, 0.0, std::make_exception_ptr(HubError::cancelled())},
       false,
       0.0,
       "Downloading Embedding Model: minishlab/potion-base-4M (25.0%)",
       true,
       "Download cancelled. Please try again later."},
  };
  ModelFetchMonitor monitor;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // `apply()` changes the state at once on this thread, so every getter can be checked right
    // after it.
    monitor.apply(step.report);
    EXPECT_EQ(monitor.isDownloading(), step.isDownloading);
    EXPECT_DOUBLE_EQ(monitor.progress(), step.progress);
    EXPECT_EQ(monitor.status(), step.status);
    EXPECT_EQ(monitor.showError(), step.showError);
    EXPECT_EQ(monitor.errorMessage(), step.errorMessage);
  }
}

TEST(ModelFetchMonitorTest, AReportFromTheFetchingThreadArrivesOnTheMainThread) {
  ModelFetchMonitor monitor;
  QSignalSpy shown(&monitor, &ModelFetchMonitor::isDownloadingChanged);
  // The thread is joined, so `report()` has returned before the checks run. The state must still
  // be unchanged until the main thread's event loop delivers the report.
  std::thread([&] { monitor.report({kRepo, Phase::Transferring, 0.5, {}}); }).join();
  EXPECT_FALSE(monitor.isDownloading());  // not before the main thread's next turn
  // `QSignalSpy::wait()` runs the event loop until isDownloadingChanged fires, and that is how the
  // queued report gets applied.
  ASSERT_TRUE(shown.wait());
  EXPECT_TRUE(monitor.isDownloading());
  EXPECT_DOUBLE_EQ(monitor.progress(), 0.5);
}

TEST(ModelFetchMonitorTest, CancelActsOnlyWhileAFetchShows) {
  ModelFetchMonitor monitor;
  int cancels = 0;
  monitor.setCancelAction([&] { ++cancels; });
  // No report has arrived yet, so no fetch is showing and the action must not run.
  monitor.cancel();
  EXPECT_EQ(cancels, 0);
  monitor.apply({kRepo, Phase::Transferring, 0.1, {}});
  monitor.cancel();
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace mindloom
