#include "runtime/startup/AppInitializer.h"

#include <spdlog/logger.h>

#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>

#include "platform/async/MainThreadResult.h"
#include "platform/async/NextEmission.h"
#include "platform/base/ErrorDescription.h"
#include "platform/base/Logging.h"
#include "platform/hub/HubError.h"
#include "runtime/device/DeviceDetector.h"
#include "runtime/languagemodel/ChatModelLoader.h"
#include "runtime/models/ModelManager.h"
#include "runtime/models/ModelManagerError.h"

namespace mindloom {
namespace {

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using platform::hub::HubError;

using platform::async::onMainThread;

constexpr std::chrono::milliseconds kCheckPause = 200ms;
constexpr std::chrono::milliseconds kCapabilityWait = 2s;  // after a detection has ended
std::string errorTypeName(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HubError&) {
    return "HubError";
  } catch (const ModelManagerError&) {
    return "ModelManagerError";
  } catch (...) {
    return "error";
  }
}

// A transfer that the user's cancel stopped, as opposed to one the hub refused.
bool isCancellation(const std::exception_ptr& error, const std::stop_token& cancel) {
  if (!cancel.stop_requested()) return false;
  try {
    std::rethrow_exception(error);
  } catch (const HubError& hubError) {
    return hubError.kind() == HubError::Kind::Cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace

AppInitializer::AppInitializer(ModelManager& modelManager, DeviceDetector& deviceDetector,
                               std::shared_ptr<ChatModelLoader> loader, SleepFunction sleep, QObject* parent)
    : QObject(parent),
      m_modelManager(modelManager),
      m_deviceDetector(deviceDetector),
      m_loader(std::move(loader)),
      m_sleep(sleep ? std::move(sleep) : SleepFunction(sleepFor)),
      m_logger(platform::makeLogger("ziz.mindloom.app", "initializer")) {}

AppInitializer::~AppInitializer() = default;

// ---- Start-up sequence

QCoro::Task<> AppInitializer::initialize() {
  if (m_hasInitialized) {
    m_logger->info("App already initialized");
    co_return;
  }
  const SequenceScope running(*this);
  if (m_isInitializing) {
    // A second run would raise a second prompt wait and a second load; share the first.
    m_logger->info("App initialization already in progress, waiting for it");
    while (m_isInitializing) {
      co_await platform::async::nextEmission(this, &AppInitializer::isInitializingChanged);
    }
    co_return;
  }

  m_logger->info("Starting app initialization");
  setIsInitializing(true);
  setInitializationProgress(0.0);
  setInitializationStatus(u"Initializing..."_s);

  QCoro::Task<ModelsStatus> check = checkModelsStatus();
  const ModelsStatus status = co_await check;
  m_logger->info("checkModelsStatus result: needLLM = {}", status.needLLM);
  if (status.needLLM && m_isShuttingDown) {
    // Quitting: nobody is left to answer a prompt, and the model is not on disk to load.
    QCoro::Task<> handOver = initializeLLMService(false);
    co_await handOver;
  } else if (status.needLLM) {
    openPrompt(status.promptModel);
    m_logger->info("Showing download prompt to user, showDownloadPrompt={}, hasModelsToDownload={}",
                   m_isPromptOpen, status.promptModel.llmModel.has_value());
    QCoro::Task<> answer = waitForPromptDismissal();
    co_await answer;
    QCoro::Task<> download = waitForDownloadCompletion();
    co_await download;
    m_logger->info("Model downloads completed, continuing initialization");
    // After "Cancel", or a download that failed or was cancelled, a load would fetch the
    // model online without the user's consent. The gate before the actions that need the
    // model asks again instead.
    QCoro::Task<> handOver = initializeLLMService(isChatModelOnDisk());
    co_await handOver;
  } else {
    m_logger->info("All models already available (needLLM={}", status.needLLM);
    QCoro::Task<> handOver = initializeLLMService(true);
    co_await handOver;
  }

  setInitializationStatus(u"Initialization Complete"_s);
  setInitializationProgress(1.0);
  m_hasInitialized = true;
  m_logger->info("✅ App initialization completed successfully");
  setIsInitializing(false);
}

QCoro::Task<AppInitializer::ModelsStatus> AppInitializer::checkModelsStatus() {
  QCoro::Task<> pause = m_sleep(kCheckPause, {});
  co_await pause;

  std::optional<ModelConfigurationScheme> scheme = m_modelManager.currentScheme();
  if (!scheme) {
    // First launch: the preset scheme waits for the device capability, as a scheme chosen by
    // the device would.
    while (m_deviceDetector.isDetecting()) {
      co_await platform::async::nextEmission(&m_deviceDetector, &DeviceDetector::isDetectingChanged);
    }
    if (!m_deviceDetector.currentCapability()) {
      // A detection started later may still publish one: wait for it, at most 2 s.
      m_logger->debug("Waiting for device capability, at most {} ms", kCapabilityWait.count());
      std::stop_source published;
      const QMetaObject::Connection arrival =
          connect(&m_deviceDetector, &DeviceDetector::currentCapabilityChanged, this,
                  [&published] { published.request_stop(); });
      QCoro::Task<> wait = m_sleep(kCapabilityWait, published.get_token());
      co_await wait;
      disconnect(arrival);
    }
    const std::optional<DeviceCapability> capability = m_deviceDetector.currentCapability();
    if (!capability) {
      m_logger->error("Device capability not available after waiting");
      co_return ModelsStatus{};
    }
    m_logger->info("Device capability ready: {} with {}", rawValue(capability->deviceType),
                   m_deviceDetector.chipName());
    // The preset scheme is applied on every machine; a machine that cannot run it is told so
    // in the prompt and on the settings page.
    m_logger->info("Device capability canRunLocalLLM: {}", canRunLocalLLM(*capability));
    m_modelManager.autoConfigureScheme();
    scheme = m_modelManager.currentScheme();
  }

  const std::optional<LLMModel> target = scheme ? scheme->llmModel() : std::nullopt;
  bool available = false;
  if (target) {
    const auto folder = m_modelManager.localFolder(target->id);
    available = folder && m_modelManager.validateModelDirectory(*folder);
  }
  const std::string targetId = target ? target->id : "nil";
  m_logger->info("checkModelsStatus: LLM available = {}, target model = {}, downloaded count = {}", available,
                 targetId, m_modelManager.downloadedModels().size());
  if (available) co_return ModelsStatus{};
  m_logger->info("LLM model from {}: {}", scheme ? "scheme" : "recommendation", targetId);
  // The prompt says whether this machine can run the model, as the settings page does: a
  // detection under way is waited for.
  while (m_deviceDetector.isDetecting()) {
    co_await platform::async::nextEmission(&m_deviceDetector, &DeviceDetector::isDetectingChanged);
  }
  const std::optional<DeviceCapability>& capability = m_deviceDetector.currentCapability();
  co_return ModelsStatus{
      .needLLM = true,
      .promptModel = DownloadPromptModel{.llmModel = target,
                                         .deviceCanRunModel = !capability || canRunLocalLLM(*capability)}};
}

QCoro::Task<> AppInitializer::initializeLLMService(bool startLoad) {
  const std::optional<ModelConfigurationScheme> scheme = m_modelManager.currentScheme();
  const std::optional<LLMModel> model = scheme ? scheme->llmModel() : std::nullopt;
  if (!model) co_return;

  try {
    QFuture<void> setModel = onMainThread(
        QtConcurrent::run([loader = m_loader, modelId = model->id] { loader->setCurrentModelId(modelId); }),
        this, [] {});
    co_await setModel;
  } catch (const std::exception& error) {
    m_logger->error("initializeLLMService: cannot set the model of the loader: {}", error.what());
    co_return;
  }
  if (!startLoad) {
    m_logger->info("initializeLLMService: {} is not downloaded, not loading it now", model->displayName);
    co_return;
  }
  // Nobody waits for the load, so the window is usable while it runs; the first chat or
  // analysis request waits for it inside the loader, which also reports its failure.
  QThreadPool::globalInstance()->start([loader = m_loader] {
    try {
      loader->ensureLoaded();
    } catch (...) {
    }
  });
  m_logger->info("initializeLLMService successfully: {}", model->displayName);
}

// Each wait resumes through the event loop (nextEmission), so it reads the flags in a later
// turn than the report; startDownload() raises the flow's flag before it closes the prompt,
// so a chosen download is not taken for a refusal.
QCoro::Task<> AppInitializer::waitForPromptDismissal() {
  while (m_isPromptOpen) {
    co_await platform::async::nextEmission(this, &AppInitializer::downloadReported);
  }
}

QCoro::Task<> AppInitializer::waitForDownloadCompletion() {
  while (m_isDownloadRunning) {
    co_await platform::async::nextEmission(this, &AppInitializer::downloadReported);
  }
}

bool AppInitializer::isChatModelOnDisk() const {
  const std::optional<ModelConfigurationScheme>& scheme = m_modelManager.currentScheme();
  const std::optional<LLMModel> model = scheme ? scheme->llmModel() : std::nullopt;
  if (!model) return false;
  const auto folder = m_modelManager.localFolder(model->id);
  return folder && m_modelManager.validateModelDirectory(*folder);
}

// ---- Gate

QCoro::Task<bool> AppInitializer::ensureModelReady() {
  const SequenceScope running(*this);
  if (m_modelManager.isCurrentSchemeLLMReady()) {
    m_logger->info("ensureModelReady: Model already downloaded");
    co_return true;
  }
  m_logger->info("ensureModelReady: Model not downloaded, starting download flow");
  QCoro::Task<ModelsStatus> check = checkModelsStatus();
  const ModelsStatus status = co_await check;
  if (!status.needLLM) {
    m_modelManager.updateSchemeDownloadStatus(true);
    co_return true;
  }
  if (m_isShuttingDown) co_return false;

  openPrompt(status.promptModel);
  QCoro::Task<> answer = waitForPromptDismissal();
  co_await answer;
  if (m_isDownloadRunning) {
    QCoro::Task<> download = waitForDownloadCompletion();
    co_await download;
    const bool ready = m_modelManager.isCurrentSchemeLLMReady();
    m_logger->info("ensureModelReady: Download completed, isReady = {}", ready);
    co_return ready;
  }
  if (m_modelManager.isCurrentSchemeLLMReady()) {
    const bool ready = m_modelManager.isCurrentSchemeLLMReady();
    m_logger->info("ensureModelReady: Download completed, isReady = {}", ready);
    co_return ready;
  }
  m_logger->info("ensureModelReady: User did not start download");
  co_return false;
}

// ---- Download flow

QCoro::Task<bool> AppInitializer::startDownload() {
  const SequenceScope running(*this);
  if (m_isShuttingDown) {
    m_logger->info("Quitting, not starting a model download");
    co_return false;
  }
  if (m_isDownloadRunning) {
    // A second flow would have its transfer refused by the model manager and then end the
    // flow while the first transfer still runs.
    m_logger->warn("A model download is already running, ignoring the new request");
    closePrompt();
    co_return false;
  }
  // The flow's flag rises before the prompt closes: the start-up sequence and the gate take a
  // closed prompt with no download running for a refusal.
  m_isDownloadRunning = true;
  report(DownloadFlowReport::Phase::Started);
  closePrompt();
  m_downloadStop = std::stop_source();
  const quint64 generation = ++m_downloadGeneration;
  QCoro::Task<bool> flow = downloadModels(m_downloadStop.get_token(), generation);
  co_return co_await flow;
}

QCoro::Task<bool> AppInitializer::downloadModels(std::stop_token cancel, quint64 generation) {
  if (cancel.stop_requested()) {
    if (isCurrentFlow(generation)) handleDownloadCancellation();
    co_return false;
  }
  QCoro::Task<ModelsStatus> check = checkModelsStatus();
  const ModelsStatus status = co_await check;
  const std::optional<ModelConfigurationScheme> scheme = m_modelManager.currentScheme();

  std::exception_ptr failure;
  if (status.needLLM) {
    if (cancel.stop_requested()) {
      if (isCurrentFlow(generation)) handleDownloadCancellation();
      co_return false;
    }
    const std::optional<LLMModel> model = scheme ? scheme->llmModel() : std::nullopt;
    if (model) {
      QCoro::Task<StepOutcome> step = transferAndLoad(*model, cancel, generation);
      failure = (co_await step).failure;
    } else {
      // Nothing can be fetched for a model the catalog does not list; reporting "Download
      // Complete" and marking the scheme downloaded would hide that the model is missing.
      failure = std::make_exception_ptr(ModelManagerError(ModelManagerError::Kind::ModelNotFound));
    }
  } else if (!scheme) {
    // No scheme (no device capability yet): there is no model, on disk or to fetch.
    failure = std::make_exception_ptr(ModelManagerError(ModelManagerError::Kind::ModelNotFound));
  }

  if (!isCurrentFlow(generation)) co_return false;  // a newer flow owns the reports
  if (!failure) {
    completeDownload();
  } else if (isCancellation(failure, cancel)) {
    handleDownloadCancellation();
  } else {
    m_logger->error("Model download failed: {} - {}", errorTypeName(failure), platform::describe(failure));
    handleDownloadError(failure);
  }
  endFlow();
  co_return !failure;
}

QCoro::Task<AppInitializer::StepOutcome> AppInitializer::transferAndLoad(LLMModel model,
                                                                         std::stop_token cancel,
                                                                         quint64 generation) {
  if (isCurrentFlow(generation))
    emit downloadReported({.phase = DownloadFlowReport::Phase::Fetching, .modelName = model.displayName});
  std::exception_ptr failure;
  {
    // The manager resets the model's progress entry before its first suspension, so the
    // progress shown from here on is never the fraction of an earlier download.
    QCoro::Task<> transfer = m_modelManager.downloadModel(model, cancel);
    const auto showProgress = [this, modelId = model.id, displayName = model.displayName, generation] {
      reportProgress(modelId, displayName, generation);
    };
    const QMetaObject::Connection progress =
        connect(&m_modelManager, &ModelManager::downloadProgressChanged, this, showProgress);
    showProgress();
    try {
      co_await transfer;
    } catch (...) {
      failure = std::current_exception();
    }
    disconnect(progress);
  }
  if (failure) co_return StepOutcome{failure};

  if (isCurrentFlow(generation))
    emit downloadReported({.phase = DownloadFlowReport::Phase::Loading, .modelName = model.displayName});
  try {
    QFuture<void> load = onMainThread(QtConcurrent::run([loader = m_loader, modelId = model.id] {
                                        loader->setCurrentModelId(modelId);
                                        loader->ensureLoaded();
                                      }),
                                      this, [] {});
    co_await load;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return StepOutcome{failure};

  m_logger->info("LLM model downloaded successfully: {}", model.displayName);
  co_return StepOutcome{};
}

void AppInitializer::reportProgress(const std::string& modelId, const std::string& displayName,
                                    quint64 generation) {
  const DownloadProgressMap& progress = m_modelManager.downloadProgress();
  const auto found = progress.find(modelId);
  const double fraction = found == progress.end() ? 0.0 : found->second;
  // A transfer winding down after a cancel still moves its fraction: the flow is ending, and the
  // window must not show its progress again.
  if (isCurrentFlow(generation) && m_isDownloadRunning && !m_downloadStop.stop_requested())
    emit downloadReported(
        {.phase = DownloadFlowReport::Phase::Transferring, .modelName = displayName, .fraction = fraction});
  m_logger->debug("Progress monitor: {:f}%", fraction * 100);
}

void AppInitializer::completeDownload() {
  report(DownloadFlowReport::Phase::Completed);
  m_modelManager.updateSchemeDownloadStatus(true);
  m_logger->info("All models downloaded successfully");
}

void AppInitializer::cancelDownload() {
  if (!m_isDownloadRunning) return;
  m_logger->info("User cancelled download");
  m_downloadStop.request_stop();
  // The flow ends in the next turn, without waiting for the transfer to wind down.
  onMainThread(QPointer(this), [this, generation = m_downloadGeneration] {
    if (!isCurrentFlow(generation)) return;
    report(DownloadFlowReport::Phase::Cancelled);
    endFlow();
  });
}

void AppInitializer::declineDownload() {
  m_logger->info("Download is required to use the app. Please start download.");
  closePrompt();
}

// ---- Quitting

QCoro::Task<> AppInitializer::shutDown() {
  m_isShuttingDown = true;
  if (m_isPromptOpen) declineDownload();
  cancelDownload();
  // The waits resume through the event loop, so a sequence counted here has returned, not
  // merely started to unwind.
  while (m_runningSequences > 0) {
    co_await platform::async::nextEmission(this, &AppInitializer::sequenceEnded);
  }
}

void AppInitializer::handleDownloadCancellation() {
  m_logger->info("Download was cancelled");
  report(DownloadFlowReport::Phase::Cancelled);
}

void AppInitializer::handleDownloadError(std::exception_ptr error) {
  emit downloadReported({.phase = DownloadFlowReport::Phase::Failed, .error = std::move(error)});
}

std::string AppInitializer::downloadErrorMessageFor(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const HubError& hubError) {
    switch (hubError.kind()) {
      case HubError::Kind::Network:
        return "Network connection lost. Please check your network and try again.";
      case HubError::Kind::TimedOut:
        return "Download timeout. Please try again later.";
      case HubError::Kind::Cancelled:
        return kDownloadCancelledMessage;
      default:
        break;
    }
  } catch (...) {
  }
  return "Download failed (" + platform::describe(error) + "). Please try again later.";
}

// ---- Reports

void AppInitializer::report(DownloadFlowReport::Phase phase) { emit downloadReported({.phase = phase}); }

void AppInitializer::openPrompt(const DownloadPromptModel& promptModel) {
  m_isPromptOpen = true;
  emit downloadReported({.phase = DownloadFlowReport::Phase::PromptNeeded, .promptModel = promptModel});
}

void AppInitializer::closePrompt() {
  if (!m_isPromptOpen) return;
  m_isPromptOpen = false;
  report(DownloadFlowReport::Phase::PromptClosed);
}

void AppInitializer::endFlow() {
  if (!m_isDownloadRunning) return;
  m_isDownloadRunning = false;
  report(DownloadFlowReport::Phase::Ended);
}

// ---- Published state

void AppInitializer::setIsInitializing(bool value) {
  if (m_isInitializing == value) return;
  m_isInitializing = value;
  emit isInitializingChanged();
}

void AppInitializer::setInitializationProgress(double value) {
  if (m_initializationProgress == value) return;
  m_initializationProgress = value;
  emit initializationProgressChanged();
}

void AppInitializer::setInitializationStatus(const QString& value) {
  if (m_initializationStatus == value) return;
  m_initializationStatus = value;
  emit initializationStatusChanged();
}

}  // namespace mindloom
