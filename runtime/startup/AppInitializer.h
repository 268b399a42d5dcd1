#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/models/CancellableSleep.h"
#include "runtime/startup/DownloadPromptModel.h"

namespace spdlog {
class logger;
}

namespace mindloom {

class ChatModelLoader;
class DeviceDetector;
class ModelManager;

// One step of the download prompt or of the download flow (AppInitializer), in the order
// they happen.
struct DownloadFlowReport {
  enum class Phase {
    PromptNeeded,  // the user is asked; promptModel is what the prompt offers
    PromptClosed,  // answered, or closed by quitting
    Started,       // a flow has started
    Fetching,      // the transfer of modelName begins
    Transferring,  // the model manager's fraction for modelName
    Loading,       // modelName's files are in; it loads
    Completed,
    Cancelled,
    Failed,  // error ended the flow
    Ended,   // the flow no longer runs
  };
  Phase phase = Phase::Started;
  DownloadPromptModel promptModel{};
  std::string modelName{};  // the model's display name
  double fraction = 0.0;    // 0 to 1
  std::exception_ptr error{};
};

// The start-up coordinator: makes the chat model of the current scheme ready. At launch it
// applies the preset scheme on a first launch, asks the user to download the chat model when
// its folder in the local model cache is not complete, runs the download flow when the user
// agrees, and hands the model to the chat-model loader, whose load runs in the background.
// The same check and prompt gate the actions that need the model (ensureModelReady). It
// reports what happens (a prompt is needed, the download's steps and progress, its end) by
// downloadReported; the main window's view model turns the reports into the prompt, the
// progress overlay and the error alert, and answers the prompt by startDownload() or
// declineDownload(). Its own properties are the sequence's progress alone.
//
// Main thread only. Its sequences are coroutines that suspend at the pause before a check,
// until the device detection and its capability arrive, while the prompt is open, during
// transfers (whose progress it reports as the model manager announces it) and while the loader
// works on the worker pool; nothing polls. The
// objects handed to the constructor must outlive it, and every sequence must have ended
// before it is destroyed: shutDown() ends them.
class AppInitializer : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isInitializing READ isInitializing NOTIFY isInitializingChanged)
  Q_PROPERTY(double initializationProgress READ initializationProgress NOTIFY initializationProgressChanged)
  Q_PROPERTY(QString initializationStatus READ initializationStatus NOTIFY initializationStatusChanged)

 public:
  struct ModelsStatus {
    bool needLLM = false;  // the chat model has to be downloaded
    // The missing model; none when nothing is missing, or when the scheme names a model the
    // catalog does not list.
    DownloadPromptModel promptModel;
  };

  // Pauses with `sleep` (sleepFor by default): 200 ms before each model check, and at most 2 s
  // for a device capability that a finished detection did not publish.
  AppInitializer(ModelManager& modelManager, DeviceDetector& deviceDetector,
                 std::shared_ptr<ChatModelLoader> loader, SleepFunction sleep = {},
                 QObject* parent = nullptr);
  AppInitializer(const AppInitializer&) = delete;
  AppInitializer& operator=(const AppInitializer&) = delete;
  ~AppInitializer() override;

  bool isInitializing() const { return m_isInitializing; }
  double initializationProgress() const { return m_initializationProgress; }
  const QString& initializationStatus() const { return m_initializationStatus; }
  bool hasInitialized() const { return m_hasInitialized; }

  // ---- Start-up

  // The start-up sequence, once per process: check the chat model, prompt and wait for the
  // answer and any download, then hand the model to the loader and start its load without
  // waiting for it. The load starts only when the model is on disk by then, so a declined or
  // failed download never turns into a silent one. A call during a run waits for that run;
  // a call after it only logs. Never fails.
  QCoro::Task<> initialize();
  // The gate before the actions that need the chat model: true when its folder is complete,
  // or when nothing is known to be missing (no scheme yet); otherwise shows the prompt and
  // returns whether the model is ready once the prompt is answered and any download has
  // ended. Hands nothing to the loader. Never fails.
  QCoro::Task<bool> ensureModelReady();
  // Waits 200 ms, applies the preset scheme when none is in force (once the device capability
  // is known: it waits for a running detection to end, then at most 2 s for the capability),
  // and tells whether the scheme's chat model has to be downloaded. Never fails.
  QCoro::Task<ModelsStatus> checkModelsStatus();

  // ---- Download flow

  // The prompt's "Download" and the settings page's button: closes an open prompt, runs the
  // download flow (check, transfer through the model manager, load through the loader) and
  // returns whether it completed, once it has ended; the outcome is reported, never thrown.
  // Refused (false), with a log line, while a flow runs; an open prompt still closes, and
  // whoever waits on it then waits for that flow.
  QCoro::Task<bool> startDownload();
  // The overlay's "Cancel Download": stops the running flow's transfer and, in the next
  // main-thread turn, reports the cancellation and the flow's end without waiting for the
  // transfer to wind down. Does nothing when no download runs.
  void cancelDownload();
  // The prompt's "Cancel": logs the refusal and closes the prompt.
  void declineDownload();

  // The alert's text for the error that ended a download (also the model fetches' text).
  static std::string downloadErrorMessageFor(std::exception_ptr error);
  static constexpr const char* kDownloadCancelledMessage = "Download cancelled. Please try again later.";

  // ---- Quitting

  // Ends everything the coordinator runs, so that it can be destroyed: an open prompt is
  // closed as a refusal, a running download is cancelled (the files it has fetched, the
  // partial one included, stay in the cache for the next attempt to resume), and from now on
  // no prompt shows and no download starts. Returns once the start-up sequence, every gate
  // and every download flow have returned. Never fails.
  QCoro::Task<> shutDown();
  bool isShuttingDown() const { return m_isShuttingDown; }

 signals:
  void isInitializingChanged();
  void initializationProgressChanged();
  void initializationStatusChanged();
  // A start-up sequence, gate or download flow has returned.
  void sequenceEnded();
  void downloadReported(const mindloom::DownloadFlowReport& report);

 private:
  // Counts one running sequence for shutDown() while it exists.
  class SequenceScope {
   public:
    explicit SequenceScope(AppInitializer& owner) : m_owner(owner) { ++m_owner.m_runningSequences; }
    ~SequenceScope() {
      --m_owner.m_runningSequences;
      emit m_owner.sequenceEnded();
    }
    SequenceScope(const SequenceScope&) = delete;
    SequenceScope& operator=(const SequenceScope&) = delete;

   private:
    AppInitializer& m_owner;
  };

  QCoro::Task<> initializeLLMService(bool startLoad);
  QCoro::Task<> waitForPromptDismissal();
  QCoro::Task<> waitForDownloadCompletion();
  // Whether the model is now on disk and loaded.
  QCoro::Task<bool> downloadModels(std::stop_token cancel, quint64 generation);
  // The error that ended a step of the flow, if any. (A task cannot hold an exception_ptr as
  // its value: QCoro keeps its own exception beside the value in one variant.)
  struct StepOutcome {
    std::exception_ptr failure;
  };
  // Fetches the model through the model manager, then loads it.
  QCoro::Task<StepOutcome> transferAndLoad(LLMModel model, std::stop_token cancel, quint64 generation);
  // Shows the model manager's fraction for the model, and the status line built from it.
  void reportProgress(const std::string& modelId, const std::string& displayName, quint64 generation);
  void handleDownloadCancellation();
  void handleDownloadError(std::exception_ptr error);
  void completeDownload();
  // The scheme's catalog chat model when its folder is complete.
  bool isChatModelOnDisk() const;
  // Whether the download flow of `generation` is still the one the reports tell of.
  bool isCurrentFlow(quint64 generation) const { return generation == m_downloadGeneration; }

  void report(DownloadFlowReport::Phase phase);
  void openPrompt(const DownloadPromptModel& promptModel);
  void closePrompt();
  void endFlow();

  void setIsInitializing(bool value);
  void setInitializationProgress(double value);
  void setInitializationStatus(const QString& value);

  ModelManager& m_modelManager;
  DeviceDetector& m_deviceDetector;
  const std::shared_ptr<ChatModelLoader> m_loader;
  const SleepFunction m_sleep;
  const std::shared_ptr<spdlog::logger> m_logger;

  bool m_isInitializing = false;
  double m_initializationProgress = 0.0;
  QString m_initializationStatus;
  bool m_hasInitialized = false;
  // What the start-up sequence and the gate wait on: the prompt's answer, then the flow's end.
  bool m_isPromptOpen = false;
  bool m_isDownloadRunning = false;
  // The running flow's cancellation; a new flow gets a fresh one.
  std::stop_source m_downloadStop;
  // Of the latest flow; a flow that a newer one superseded reports nothing more.
  quint64 m_downloadGeneration = 0;
  int m_runningSequences = 0;
  bool m_isShuttingDown = false;
};

}  // namespace mindloom
