/*
 * Drives the local-model settings page. SchemeModelStatusModel holds three fixed rows (chat,
 * embedding and OCR model) whose downloaded flags come from refreshModelStatuses.
 * LocalLLMSettingsViewModel turns the device detector's capability and the model manager's scheme,
 * download and storage state into read-only QML properties, forwarding the services' change
 * signals to its own notify signals. prepare() is called when the page is shown: it probes the OCR
 * language data, refreshes the rows and storage text, then applies the preset scheme at once or
 * after a detection it starts. downloadRequiredModels runs a coroutine that awaits the start-up
 * download, then fetches the embedding model on a worker thread.
 */
#include "app/LocalLLMSettingsViewModel.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent>
#include <cmath>

#include "extract/OCRLanguageData.h"
#include "platform/async/MainThreadResult.h"
#include "platform/base/ByteCountFormatter.h"
#include "platform/qtcore/QtText.h"
#include "runtime/device/DeviceDetector.h"
#include "runtime/models/HubModelFetcher.h"
#include "runtime/models/ModelCatalog.h"
#include "runtime/models/ModelManager.h"
#include "runtime/startup/AppInitializer.h"
#include "vectorstore/SemblantModelSource.h"

namespace mindloom {

using namespace Qt::Literals::StringLiterals;
using platform::qtcore::toQString;

// ---- Status rows

int SchemeModelStatusModel::rowCount(const QModelIndex& parent) const {
  // Always three rows at the root, the size of the fixed array; a valid parent has no children, as
  // in any flat list.
  return parent.isValid() ? 0 : static_cast<int>(m_downloaded.size());
}

QVariant SchemeModelStatusModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  // Indexed by row, so this order must match the order of the flags given to setDownloaded: chat
  // model, embedding model, OCR.
  static const std::array<QString, 3> kLabels = {u"LLM Model"_s, u"Embedding Model"_s, u"OCR Model"_s};
  const auto row = static_cast<std::size_t>(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case LabelRole:
      return kLabels[row];
    case IsDownloadedRole:
      return m_downloaded[row];
    case StatusTextRole:
      return m_downloaded[row] ? u"Downloaded"_s : u"Not Downloaded"_s;
    case SymbolRole:
      return m_downloaded[row] ? u"checkmark.circle.fill"_s : u"circle"_s;
    case ColorNameRole:
      return m_downloaded[row] ? u"green"_s : u"orange"_s;
    default:
      return {};
  }
}

QHash<int, QByteArray> SchemeModelStatusModel::roleNames() const {
  return {{LabelRole, "label"},
          {IsDownloadedRole, "isDownloaded"},
          {StatusTextRole, "statusText"},
          {SymbolRole, "symbol"},
          {ColorNameRole, "colorName"}};
}

void SchemeModelStatusModel::setDownloaded(const std::array<bool, 3>& downloaded) {
  for (std::size_t row = 0; row < m_downloaded.size(); ++row) {
    // Only rows whose flag changes are written and signalled, and the label role is left out
    // because it never changes; going from {true,false,false} to {true,true,false} emits one
    // dataChanged, for row 1.
    if (m_downloaded[row] == downloaded[row]) continue;
    m_downloaded[row] = downloaded[row];
    const QModelIndex changed = index(static_cast<int>(row));
    emit dataChanged(changed, changed, {IsDownloadedRole, StatusTextRole, SymbolRole, ColorNameRole});
  }
}

// ---- Page

LocalLLMSettingsViewModel::LocalLLMSettingsViewModel(
    DeviceDetector& deviceDetector, ModelManager& modelManager, MLXInferenceEngine& inferenceEngine,
    MLXOCRInferenceEngine& ocrEngine, AppInitializer& appInitializer,
    std::shared_ptr<HubModelFetcher> embeddingFetcher, QObject* parent)
    : QObject(parent),
      m_deviceDetector(deviceDetector),
      m_modelManager(modelManager),
      m_inferenceEngine(inferenceEngine),
      m_ocrEngine(ocrEngine),
      m_appInitializer(appInitializer),
      m_embeddingFetcher(std::move(embeddingFetcher)),
      m_modelStatuses(new SchemeModelStatusModel(this)) {
  connect(&m_deviceDetector, &DeviceDetector::currentCapabilityChanged, this,
          &LocalLLMSettingsViewModel::deviceChanged);
  // Emits deviceChanged when a detection starts as well as when it ends, because isDetecting and
  // the card's texts read the detector.
  connect(&m_deviceDetector, &DeviceDetector::isDetectingChanged, this, [this] {
    emit deviceChanged();
    // The detection that prepare() waits for may be superseded by another one; the scheme
    // follows the capability that the last of them publishes.
    if (m_awaitsDetection && !m_deviceDetector.isDetecting()) {
      // Cleared before applying, so only a detection that prepare() waited for leads to a scheme
      // being applied from here.
      m_awaitsDetection = false;
      applySchemeIfMissing();
    }
  });
  // A new scheme changes which chat model the first row checks, so the rows are refreshed along
  // with the scheme card.
  connect(&m_modelManager, &ModelManager::currentSchemeChanged, this, [this] {
    emit schemeChanged();
    refreshModelStatuses();
  });
  connect(&m_modelManager, &ModelManager::currentDownloadChanged, this,
          &LocalLLMSettingsViewModel::downloadChanged);
  connect(&m_modelManager, &ModelManager::downloadProgressChanged, this,
          &LocalLLMSettingsViewModel::downloadChanged);
  connect(&m_modelManager, &ModelManager::isDownloadingChanged, this, [this] {
    // A download that starts or ends changes what is on disk.
    refreshModelStatuses();
    refreshStorage();
    emit downloadChanged();
  });
  // Initial values, so the properties read sensibly before prepare() runs; the OCR row stays false
  // until prepare() probes the language data.
  refreshModelStatuses();
  refreshStorage();
}

LocalLLMSettingsViewModel::~LocalLLMSettingsViewModel() = default;

// ---- Fixed rules

LocalLLMSettingsViewModel::Rating LocalLLMSettingsViewModel::performanceRating(double speed) {
  // Thresholds are inclusive: 30 gives Excellent, 29.9 Good, 10 Fair, 9.99 Poor; NaN fails every
  // comparison and falls through to Poor.
  if (speed >= 30) return {u"Excellent"_s, u"green"_s};
  if (speed >= 20) return {u"Good"_s, u"blue"_s};
  if (speed >= 10) return {u"Fair"_s, u"orange"_s};
  return {u"Poor"_s, u"red"_s};
}

QString LocalLLMSettingsViewModel::thermalAssessment(ThermalRisk risk) {
  switch (risk) {
    case ThermalRisk::Low:
      return u"Good heat dissipation, can run for extended periods"_s;
    case ThermalRisk::Medium:
      return u"Moderate heating, recommend intermittent use"_s;
    case ThermalRisk::High:
      // High, and any value outside the enumerators, reaches the return after the switch, so every
      // path returns a text.
      break;
  }
  return u"Prone to overheating, use with caution"_s;
}

QString LocalLLMSettingsViewModel::memoryLine(std::int64_t totalGB, std::int64_t availableGB) {
  return QString::number(totalGB) + u" GB ("_s + QString::number(availableGB) + u" GB available)"_s;
}

LocalLLMSettingsViewModel::SchemePresentation LocalLLMSettingsViewModel::schemePresentation(
    ModelScheme scheme) {
  const QString hint = toQString(subtitle(scheme));
  switch (scheme) {
    case ModelScheme::Efficient:
      return {hint, u"battery.100"_s, u"green"_s};
    case ModelScheme::Professional:
      return {hint, u"star.fill"_s, u"blue"_s};
    case ModelScheme::Enterprise:
      // Enterprise, like any value outside the enumerators, falls through to the purple crown
      // badge below.
      break;
  }
  return {hint, u"crown.fill"_s, u"purple"_s};
}

QString LocalLLMSettingsViewModel::percentText(double fraction) {
  // Infinity and NaN would make the conversion to long long undefined, so both show as 0%.
  if (!std::isfinite(fraction)) return u"0%"_s;
  // Truncates toward zero instead of rounding: 0.456 becomes 45.6, then 45, giving "45%".
  return QString::number(static_cast<long long>(std::trunc(fraction * 100))) + u'%';
}

QString LocalLLMSettingsViewModel::displayName(std::string_view modelId) {
  // A name present in several catalogs resolves by this search order: the LLM catalog first, then
  // embedding, then OCR.
  for (const LLMModel& model : LLMModel::catalog())
    if (model.id == modelId) return toQString(model.displayName);
  for (const EmbeddingModel& model : EmbeddingModel::catalog())
    if (model.id == modelId) return toQString(model.displayName);
  for (const OCRModel& model : OCRModel::catalog())
    if (model.id == modelId) return toQString(model.displayName);
  return toQString(modelId);
}

// ---- Device card

bool LocalLLMSettingsViewModel::hasCapability() const {
  return m_deviceDetector.currentCapability().has_value();
}

bool LocalLLMSettingsViewModel::isDetecting() const { return m_deviceDetector.isDetecting(); }

QString LocalLLMSettingsViewModel::chipText() const {
  const auto& capability = m_deviceDetector.currentCapability();
  if (!capability) return QString();
  // The processor's own name where the chip table has no entry for it.
  const std::string_view name =
      m_deviceDetector.chipName().empty() ? rawValue(capability->chipType) : m_deviceDetector.chipName();
  // Shows kNotReported only when the type is Unknown and no chip name replaced its raw value, that
  // is, when nothing more specific was found.
  if (capability->chipType == ChipType::Unknown && name == rawValue(ChipType::Unknown)) return kNotReported;
  return toQString(name);
}

QString LocalLLMSettingsViewModel::memoryText() const {
  const auto& capability = m_deviceDetector.currentCapability();
  return capability ? memoryLine(capability->totalMemoryGB, capability->availableMemoryGB) : QString();
}

LocalLLMSettingsViewModel::Rating LocalLLMSettingsViewModel::deviceRating(
    const DeviceCapability& capability) {
  // A machine that cannot run a local model is told so by the start-up log and the download
  // prompt; its speed alone would rate it higher.
  if (!canRunLocalLLM(capability)) return performanceRating(0.0);
  return performanceRating(capability.estimatedInferenceSpeed);
}

QString LocalLLMSettingsViewModel::ratingText() const {
  const auto& capability = m_deviceDetector.currentCapability();
  return capability ? deviceRating(*capability).word : QString();
}

QString LocalLLMSettingsViewModel::ratingColorName() const {
  const auto& capability = m_deviceDetector.currentCapability();
  return capability ? deviceRating(*capability).colorName : QString();
}

QString LocalLLMSettingsViewModel::thermalText() const {
  const auto& capability = m_deviceDetector.currentCapability();
  if (!capability) return QString();
  // Without a thermal report the risk value carries no information, so the row says kNotReported
  // instead of an assessment.
  return m_deviceDetector.thermalReported() ? thermalAssessment(capability->thermalThrottlingRisk)
                                            : kNotReported;
}

// ---- Scheme card

bool LocalLLMSettingsViewModel::hasScheme() const { return m_modelManager.currentScheme().has_value(); }

QString LocalLLMSettingsViewModel::schemeName() const {
  const auto& scheme = m_modelManager.currentScheme();
  return scheme ? toQString(mindloom::displayName(scheme->scheme)) : QString();
}

QString LocalLLMSettingsViewModel::schemeMemoryHint() const {
  const auto& scheme = m_modelManager.currentScheme();
  return scheme ? schemePresentation(scheme->scheme).memoryHint : QString();
}

QString LocalLLMSettingsViewModel::schemeBadgeSymbol() const {
  const auto& scheme = m_modelManager.currentScheme();
  return scheme ? schemePresentation(scheme->scheme).badgeSymbol : QString();
}

QString LocalLLMSettingsViewModel::schemeBadgeColorName() const {
  const auto& scheme = m_modelManager.currentScheme();
  return scheme ? schemePresentation(scheme->scheme).badgeColorName : QString();
}

QString LocalLLMSettingsViewModel::llmModelName() const {
  const auto& scheme = m_modelManager.currentScheme();
  if (!scheme) return {};
  const auto model = scheme->llmModel();
  // Falls back to the raw id when the scheme's chat model is not found in the catalog.
  return model ? toQString(model->displayName) : toQString(scheme->llmModelId);
}

QString LocalLLMSettingsViewModel::ocrModelName() const {
  // The scheme still names a vision model, which this build never loads: text in images and
  // scanned pages is recognised by Tesseract with its English data, so that is what the row says.
  return m_modelManager.currentScheme() ? kOcrEngineName : QString();
}

bool LocalLLMSettingsViewModel::thinkingModeEnabled() const {
  const auto& scheme = m_modelManager.currentScheme();
  return scheme && scheme->enableThinkingMode;
}

QString LocalLLMSettingsViewModel::thinkingModeText() const {
  return thinkingModeEnabled() ? u"Thinking Mode Enabled"_s : u"Non-Thinking Mode (Faster Response)"_s;
}

QString LocalLLMSettingsViewModel::thinkingModeSymbol() const {
  return thinkingModeEnabled() ? u"lightbulb.fill"_s : u"lightbulb.slash"_s;
}

QString LocalLLMSettingsViewModel::thinkingModeColorName() const {
  return thinkingModeEnabled() ? u"yellow"_s : u"gray"_s;
}

// ---- Download card

bool LocalLLMSettingsViewModel::showsDownload() const {
  // Needs both a running download and a named model, because downloadingText and the progress
  // lookup use the id.
  return m_modelManager.isDownloading() && m_modelManager.currentDownload().has_value();
}

QString LocalLLMSettingsViewModel::downloadingText() const {
  const auto& modelId = m_modelManager.currentDownload();
  return modelId ? u"Downloading: "_s + displayName(*modelId) : QString();
}

bool LocalLLMSettingsViewModel::hasDownloadProgress() const {
  const auto& modelId = m_modelManager.currentDownload();
  // The count check guarantees that downloadFraction's at() finds an entry and never throws for a
  // model that has no progress yet.
  return modelId && m_modelManager.downloadProgress().count(*modelId) != 0;
}

double LocalLLMSettingsViewModel::downloadFraction() const {
  if (!hasDownloadProgress()) return 0.0;
  return m_modelManager.downloadProgress().at(*m_modelManager.currentDownload());
}

QString LocalLLMSettingsViewModel::downloadPercentText() const { return percentText(downloadFraction()); }

bool LocalLLMSettingsViewModel::allModelsReady() const {
  const auto& downloaded = m_modelStatuses->downloaded();
  // Indices follow the row order: 0 chat model, 1 embedding model, 2 OCR data; with no scheme the
  // page never reports ready.
  return hasScheme() && downloaded[0] && downloaded[1] && downloaded[2];
}

void LocalLLMSettingsViewModel::refreshModelStatuses() {
  // The scheme names an embedding and an OCR model that this build does not run: it embeds
  // with the vector store's model and recognises text with Tesseract. The rows say whether
  // those are in place.
  const ModelManager::SchemeModels models = m_modelManager.checkSchemeModels();
  // allModelsReady reads the row flags, so it is sampled before they change and compared after;
  // setDownloaded signals only rows, so downloadChanged is emitted here, and only when readiness
  // flips.
  const bool wasReady = allModelsReady();
  m_modelStatuses->setDownloaded({models.llm, isEmbeddingModelDownloaded(), m_isOCRModelInstalled});
  if (wasReady != allModelsReady()) emit downloadChanged();
}

void LocalLLMSettingsViewModel::refreshStorage() {
  const QString text =
      toQString(platform::ByteCountFormatter().string(m_modelManager.storageUsage().usedBytes));
  // Signals only when the formatted text differs, so refreshes with unchanged usage cause no
  // repaint.
  if (m_storageUsedText == text) return;
  m_storageUsedText = text;
  emit storageUsedTextChanged();
}

// ---- Actions

void LocalLLMSettingsViewModel::prepare() {
  // The language data is a system package: looked at when the page is shown, not on each
  // refresh (loading it takes a tenth of a second on the main thread).
  m_isOCRModelInstalled = isOCRLanguageInstalled();
  // Disk state is refreshed before any scheme work, so the rows are current whichever branch
  // follows.
  refreshModelStatuses();
  refreshStorage();
  if (m_deviceDetector.currentCapability()) {
    applySchemeIfMissing();
    return;
  }
  // The isDetectingChanged handler sees this flag and applies the scheme once this detection, or
  // one that supersedes it, ends.
  m_awaitsDetection = true;
  m_deviceDetector.detectCapabilities();
}

void LocalLLMSettingsViewModel::applySchemeIfMissing() {
  // A scheme already in force is never replaced.
  if (m_modelManager.currentScheme()) return;
  // A failed detection leaves no capability: no scheme is applied and nothing is reported.
  if (const auto capability = m_deviceDetector.currentCapability()) configureScheme(*capability);
}

void LocalLLMSettingsViewModel::configureScheme(const DeviceCapability&) {
  // The preset does not depend on the machine; the capability only has to be known.
  setIsConfiguringScheme(true);
  try {
    m_modelManager.autoConfigureScheme();
  } catch (const std::exception& error) {
    setShowingError(u"Failed to configure scheme: "_s + toQString(error.what()));
  }
  setIsConfiguringScheme(false);
}

bool LocalLLMSettingsViewModel::isEmbeddingModelDownloaded() const {
  // Counts as downloaded only when the manager knows a local folder for the vector store's default
  // identifier and that folder validates.
  const auto folder = m_modelManager.localFolder(semblant::kDefaultModelIdentifier);
  return folder && m_modelManager.validateModelDirectory(*folder);
}

void LocalLLMSettingsViewModel::downloadRequiredModels() {
  // Without a capability the button does nothing and the flag stays unset.
  if (!m_deviceDetector.currentCapability()) return;
  setIsConfiguringScheme(true);
  // The continuation runs in this object's context once the coroutine completes, clearing the flag
  // set above and re-reading disk state, since the downloads change what is on disk.
  QCoro::connect(downloadModels(), this, [this] {
    setIsConfiguringScheme(false);
    refreshModelStatuses();
    refreshStorage();
  });
}

QCoro::Task<> LocalLLMSettingsViewModel::downloadModels() {
  // Resolves to false when the user cancels the start-up flow or it fails.
  QCoro::Task<bool> chatModel = m_appInitializer.startDownload();
  // A cancelled or failed flow ends there: the user asked for one download, not a second one
  // behind the alert.
  if (!co_await chatModel) co_return;
  // With no fetcher, or with the embedding folder already complete, the flow ends after the chat
  // model.
  if (!m_embeddingFetcher || isEmbeddingModelDownloaded()) co_return;
  // The fetcher reports to the main window's overlay and alert; its error is theirs to show.
  // Named, not a temporary of the co_await: the compiler would destroy its captures twice.
  QFuture<void> fetch =
      platform::async::onMainThread(QtConcurrent::run([fetcher = m_embeddingFetcher] {
                                      // The lambda holds its own copy of the shared_ptr, so the
                                      // fetcher stays alive on the worker thread for as long as
                                      // the fetch runs.
                                      try {
                                        fetcher->fetch(std::string(semblant::kDefaultModelIdentifier));
                                      } catch (const std::exception&) {
                                      }
                                    }),
                                    this, [] {});
  // Resumes once the worker has finished and the main-thread step has run; the caller's
  // continuation then refreshes the rows and storage text.
  co_await fetch;
}

void LocalLLMSettingsViewModel::dismissError() { setShowingError(QString()); }

void LocalLLMSettingsViewModel::setIsConfiguringScheme(bool configuring) {
  // Emits only on an actual change, so the repeated true/false pairs from configureScheme and
  // downloadRequiredModels stay cheap.
  if (m_isConfiguringScheme == configuring) return;
  m_isConfiguringScheme = configuring;
  emit isConfiguringSchemeChanged();
}

void LocalLLMSettingsViewModel::setShowingError(const QString& text) {
  // An empty text hides the alert; setting the same text twice sends no second signal.
  if (m_showingError == text) return;
  m_showingError = text;
  emit showingErrorChanged();
}

}  // namespace mindloom
