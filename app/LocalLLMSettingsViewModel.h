#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime/device/DeviceCapability.h"
#include "runtime/models/ModelConfigurationScheme.h"

namespace mindloom {

class AppInitializer;
class DeviceDetector;
class HubModelFetcher;
class MLXInferenceEngine;
class MLXOCRInferenceEngine;
class ModelManager;

// The three rows of the download card: whether each model this build uses is in place (the
// scheme's chat model and the vector store's embedding model with complete folders in the
// model cache, Tesseract's language data for text recognition), with the row's text, symbol
// and colour for that. Main thread only.
class SchemeModelStatusModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the local-model page")

 public:
  enum Role { LabelRole = Qt::UserRole + 1, IsDownloadedRole, StatusTextRole, SymbolRole, ColorNameRole };

  explicit SchemeModelStatusModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void setDownloaded(const std::array<bool, 3>& downloaded);
  const std::array<bool, 3>& downloaded() const { return m_downloaded; }

 private:
  std::array<bool, 3> m_downloaded{};
};

// The "Local LLM" page of the settings window: what the machine offers, the model scheme in
// force, whether the models this build uses are on disk, a running model download and the
// disk space the model cache takes. It asks for a device detection and applies the preset
// scheme when the page is shown without them, and its button starts the start-up
// coordinator's download flow, then fetches the embedding model when it is missing. The page
// holds no setting of its own.
//
// Main thread only. The services must outlive it.
class LocalLLMSettingsViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")

  // ---- Device card
  Q_PROPERTY(bool hasCapability READ hasCapability NOTIFY deviceChanged)
  Q_PROPERTY(bool isDetecting READ isDetecting NOTIFY deviceChanged)
  Q_PROPERTY(QString chipText READ chipText NOTIFY deviceChanged)
  Q_PROPERTY(QString memoryText READ memoryText NOTIFY deviceChanged)
  Q_PROPERTY(QString ratingText READ ratingText NOTIFY deviceChanged)
  // "green", "blue", "orange" or "red": a colour of the application's own.
  Q_PROPERTY(QString ratingColorName READ ratingColorName NOTIFY deviceChanged)
  Q_PROPERTY(QString thermalText READ thermalText NOTIFY deviceChanged)

  // ---- Scheme card
  Q_PROPERTY(bool hasScheme READ hasScheme NOTIFY schemeChanged)
  Q_PROPERTY(QString schemeName READ schemeName NOTIFY schemeChanged)
  Q_PROPERTY(QString schemeMemoryHint READ schemeMemoryHint NOTIFY schemeChanged)
  Q_PROPERTY(QString schemeBadgeSymbol READ schemeBadgeSymbol NOTIFY schemeChanged)
  // "green", "blue" or "purple": a standard colour.
  Q_PROPERTY(QString schemeBadgeColorName READ schemeBadgeColorName NOTIFY schemeChanged)
  Q_PROPERTY(QString llmModelName READ llmModelName NOTIFY schemeChanged)
  Q_PROPERTY(QString ocrModelName READ ocrModelName NOTIFY schemeChanged)
  Q_PROPERTY(bool thinkingModeEnabled READ thinkingModeEnabled NOTIFY schemeChanged)
  Q_PROPERTY(QString thinkingModeText READ thinkingModeText NOTIFY schemeChanged)
  Q_PROPERTY(QString thinkingModeSymbol READ thinkingModeSymbol NOTIFY schemeChanged)
  // "yellow" or "gray": a standard colour.
  Q_PROPERTY(QString thinkingModeColorName READ thinkingModeColorName NOTIFY schemeChanged)

  // ---- Download card
  Q_PROPERTY(bool isConfiguringScheme READ isConfiguringScheme NOTIFY isConfiguringSchemeChanged)
  Q_PROPERTY(mindloom::SchemeModelStatusModel* modelStatuses READ modelStatuses CONSTANT)
  // The download block shows while the model manager downloads a model it names.
  Q_PROPERTY(bool showsDownload READ showsDownload NOTIFY downloadChanged)
  Q_PROPERTY(QString downloadingText READ downloadingText NOTIFY downloadChanged)
  // Whether the manager has a fraction for that model yet; the bar and percentage need one.
  Q_PROPERTY(bool hasDownloadProgress READ hasDownloadProgress NOTIFY downloadChanged)
  Q_PROPERTY(double downloadFraction READ downloadFraction NOTIFY downloadChanged)
  Q_PROPERTY(QString downloadPercentText READ downloadPercentText NOTIFY downloadChanged)
  // With no download shown: all three models on disk, in place of the download button.
  Q_PROPERTY(bool allModelsReady READ allModelsReady NOTIFY downloadChanged)
  Q_PROPERTY(QString storageUsedText READ storageUsedText NOTIFY storageUsedTextChanged)

  // ---- Error alert, shown while not empty.
  Q_PROPERTY(QString showingError READ showingError NOTIFY showingErrorChanged)

 public:
  struct Rating {
    QString word;
    QString colorName;
    friend bool operator==(const Rating&, const Rating&) = default;
  };
  struct SchemePresentation {
    QString memoryHint;
    QString badgeSymbol;
    QString badgeColorName;
  };

  // `embeddingFetcher` fetches the vector store's embedding model (semblant's default model);
  // without it the button fetches the chat model only.
  LocalLLMSettingsViewModel(DeviceDetector& deviceDetector, ModelManager& modelManager,
                            MLXInferenceEngine& inferenceEngine, MLXOCRInferenceEngine& ocrEngine,
                            AppInitializer& appInitializer,
                            std::shared_ptr<HubModelFetcher> embeddingFetcher = nullptr,
                            QObject* parent = nullptr);
  ~LocalLLMSettingsViewModel() override;

  bool hasCapability() const;
  bool isDetecting() const;
  QString chipText() const;
  QString memoryText() const;
  QString ratingText() const;
  QString ratingColorName() const;
  QString thermalText() const;

  bool hasScheme() const;
  QString schemeName() const;
  QString schemeMemoryHint() const;
  QString schemeBadgeSymbol() const;
  QString schemeBadgeColorName() const;
  QString llmModelName() const;
  QString ocrModelName() const;
  bool thinkingModeEnabled() const;
  QString thinkingModeText() const;
  QString thinkingModeSymbol() const;
  QString thinkingModeColorName() const;

  bool isConfiguringScheme() const { return m_isConfiguringScheme; }
  SchemeModelStatusModel* modelStatuses() const { return m_modelStatuses; }
  bool showsDownload() const;
  QString downloadingText() const;
  bool hasDownloadProgress() const;
  double downloadFraction() const;
  QString downloadPercentText() const;
  bool allModelsReady() const;
  const QString& storageUsedText() const { return m_storageUsedText; }

  const QString& showingError() const { return m_showingError; }
  // The alert's "OK".
  Q_INVOKABLE void dismissError();

  // Run each time the page is shown: measures the model cache and the scheme's folders,
  // detects the device when no capability is known, then applies the preset scheme when none
  // is in force and a capability is known. Returns at once.
  Q_INVOKABLE void prepare();
  // "Download Required Models": with a known capability, runs the start-up coordinator's
  // download flow and, once that has completed, fetches the embedding model when its folder is
  // not complete (the main window's overlay shows that fetch, its alert a failure);
  // isConfiguringScheme is true meanwhile. Without a capability, nothing. Returns at once.
  Q_INVOKABLE void downloadRequiredModels();

  // ---- The page's fixed rules

  // What recognises text in images here, shown in the "OCR Model" row.
  static inline const QString kOcrEngineName = QStringLiteral("Tesseract 5 (English)");

  // What a device-card row says when the machine reports nothing to fill it with.
  static inline const QString kNotReported = QStringLiteral("Not reported");

  // Speed at least 30 "Excellent" green, 20 "Good" blue, 10 "Fair" orange, else (NaN too)
  // "Poor" red.
  static Rating performanceRating(double estimatedInferenceSpeed);
  // The rating of the speed, but "Poor" for a machine that cannot run a local model.
  static Rating deviceRating(const DeviceCapability& capability);
  static QString thermalAssessment(ThermalRisk risk);
  // "64 GB (48 GB available)"
  static QString memoryLine(std::int64_t totalGB, std::int64_t availableGB);
  static SchemePresentation schemePresentation(ModelScheme scheme);
  // The fraction as a whole percentage, truncated: 0.999 is "99%", 1 is "100%"; a value that
  // is not a number shows as "0%".
  static QString percentText(double fraction);
  // The display name of the first model with this id in the LLM, then the embedding, then the
  // OCR catalog; the id itself when no catalog has it.
  static QString displayName(std::string_view modelId);

 signals:
  void deviceChanged();
  void schemeChanged();
  void isConfiguringSchemeChanged();
  void downloadChanged();
  void storageUsedTextChanged();
  void showingErrorChanged();

 private:
  void applySchemeIfMissing();
  void configureScheme(const DeviceCapability& capability);
  void refreshModelStatuses();
  QCoro::Task<> downloadModels();
  bool isEmbeddingModelDownloaded() const;
  void refreshStorage();
  void setIsConfiguringScheme(bool configuring);
  void setShowingError(const QString& text);

  DeviceDetector& m_deviceDetector;
  ModelManager& m_modelManager;
  // Held like the page holds them; nothing of theirs is shown.
  MLXInferenceEngine& m_inferenceEngine;
  MLXOCRInferenceEngine& m_ocrEngine;
  AppInitializer& m_appInitializer;
  const std::shared_ptr<HubModelFetcher> m_embeddingFetcher;
  SchemeModelStatusModel* const m_modelStatuses;  // child
  bool m_isConfiguringScheme = false;
  bool m_awaitsDetection = false;      // prepare() applies the scheme once detection ends
  bool m_isOCRModelInstalled = false;  // as prepare() last found it
  QString m_storageUsedText;
  QString m_showingError;
};

}  // namespace mindloom
