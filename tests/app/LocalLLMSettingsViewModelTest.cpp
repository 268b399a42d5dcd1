/*
 * Tests LocalLLMSettingsViewModel in two parts. The first calls its static rules without an
 * instance: the speed rating, the thermal, memory and percent texts, the scheme badges and the
 * display names. The second builds the page over real AppServices from an AppTestEnvironment whose
 * system root describes the machine. Each fixture test calls start() or startWith() for the
 * services and the HomeViewModel that shows the download flow, makes the page with makePage(),
 * then calls prepare() and waits for detection and the scheme. Download tests stall a hub transfer
 * to watch progress on both the page and the main window. judgeVirtualMachine checks that the
 * page, the initializer's log and the prompt agree on a virtual machine.
 */
#include "app/LocalLLMSettingsViewModel.h"

#include <gmock/gmock.h>

#include <QAbstractItemModelTester>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>

#include "app/HomeViewModel.h"
#include "runtime/device/DeviceDetector.h"
#include "runtime/models/ModelManager.h"
#include "runtime/startup/AppInitializer.h"
#include "runtime/startup/ModelFetchMonitor.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/LogCapture.h"
#include "vectorstore/SemblantModelSource.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using testing::AppTestEnvironment;
using testing::catalogChatModel;
using ::testing::ElementsAre;
using Rating = LocalLLMSettingsViewModel::Rating;

// ---- Fixed rules

TEST(LocalLLMSettingsRulesTest, TheRatingFollowsTheSpeedThresholds) {
  // The bands are 30 and up Excellent/green, 20 up to 30 Good/blue, 10 up to 20 Fair/orange,
  // anything lower Poor/red; a negative speed and NaN also land in Poor, e.g. 29.99 is Good.
  const std::pair<double, Rating> cases[] = {
      {45.0, {u"Excellent"_s, u"green"_s}}, {30.0, {u"Excellent"_s, u"green"_s}},
      {29.99, {u"Good"_s, u"blue"_s}},      {20.0, {u"Good"_s, u"blue"_s}},
      {19.99, {u"Fair"_s, u"orange"_s}},    {10.0, {u"Fair"_s, u"orange"_s}},
      {9.99, {u"Poor"_s, u"red"_s}},        {0.0, {u"Poor"_s, u"red"_s}},
      {-1.0, {u"Poor"_s, u"red"_s}},        {std::nan(""), {u"Poor"_s, u"red"_s}},
  };
  for (const auto& [speed, rating] : cases) {
    SCOPED_TRACE(speed);
    EXPECT_EQ(LocalLLMSettingsViewModel::performanceRating(speed), rating);
  }
}

TEST(LocalLLMSettingsRulesTest, TextsOfTheDeviceSchemeAndDownloadCards) {
  EXPECT_EQ(LocalLLMSettingsViewModel::thermalAssessment(ThermalRisk::Low),
            "Good heat dissipation, can run for extended periods");
  EXPECT_EQ(LocalLLMSettingsViewModel::thermalAssessment(ThermalRisk::Medium),
            "Moderate heating, recommend intermittent use");
  EXPECT_EQ(LocalLLMSettingsViewModel::thermalAssessment(ThermalRisk::High),
            "Prone to overheating, use with caution");
  // Total memory comes first and the available amount in parentheses, both in whole GB.
  EXPECT_EQ(LocalLLMSettingsViewModel::memoryLine(64, 48), "64 GB (48 GB available)");
  EXPECT_EQ(LocalLLMSettingsViewModel::memoryLine(8, 1), "8 GB (1 GB available)");

  // The percent drops any part below a whole percent instead of rounding: 0.999 gives "99%",
  // 0.4567 "45%", and NaN "0%".
  const std::pair<double, const char*> percentages[] = {
      {1.0, "100%"}, {0.999, "99%"}, {0.4567, "45%"}, {0.0, "0%"}, {std::nan(""), "0%"}};
  for (const auto& [fraction, text] : percentages)
    EXPECT_EQ(LocalLLMSettingsViewModel::percentText(fraction), text);

  struct Scheme {
    ModelScheme scheme;
    const char* hint;
    const char* symbol;
    const char* color;
  };
  // Each scheme has a memory hint with a bullet (U+2022), a badge symbol and a badge colour name.
  const Scheme schemes[] = {
      {ModelScheme::Efficient, "8GB-16GB Memory \u2022 Suitable for Thin and Light Laptops", "battery.100",
       "green"},
      {ModelScheme::Professional, "32GB-64GB Memory \u2022 Best Recommended", "star.fill", "blue"},
      {ModelScheme::Enterprise, "96GB+ Memory \u2022 Top Performance", "crown.fill", "purple"},
  };
  for (const Scheme& s : schemes) {
    // The badge symbol also names a bundled icon, e.g. "star.fill" is looked up as
    // ":/qt/qml/Mindloom/Desktop/icons/star.fill.svg".
    const auto presentation = LocalLLMSettingsViewModel::schemePresentation(s.scheme);
    EXPECT_EQ(presentation.memoryHint, QString::fromUtf8(s.hint));
    EXPECT_EQ(presentation.badgeSymbol, s.symbol);
    EXPECT_EQ(presentation.badgeColorName, s.color);
    // Only the scheme in force shows; every badge must still have its icon bundled.
    EXPECT_TRUE(QFile::exists(u":/qt/qml/Mindloom/Desktop/icons/"_s + presentation.badgeSymbol + u".svg"_s))
        << s.symbol;
  }

  // The first catalog that lists an id names it; an unknown id stands for itself.
  EXPECT_EQ(LocalLLMSettingsViewModel::displayName(catalogChatModel().id), "Meta Llama 3 8B");
  // An embedding or OCR catalog id takes the displayName its catalog gives it.
  EXPECT_EQ(LocalLLMSettingsViewModel::displayName(EmbeddingModel::catalog().front().id),
            QString::fromStdString(EmbeddingModel::catalog().front().displayName));
  EXPECT_EQ(LocalLLMSettingsViewModel::displayName(OCRModel::catalog().front().id),
            QString::fromStdString(OCRModel::catalog().front().displayName));
  EXPECT_EQ(LocalLLMSettingsViewModel::displayName("someone/unlisted"), "someone/unlisted");
}

// ---- The page over the real services

class LocalLLMSettingsViewModelTest : public ::testing::Test {
 protected:
  std::unique_ptr<LocalLLMSettingsViewModel> makePage() {
    auto page = std::make_unique<LocalLLMSettingsViewModel>(
        m_services->deviceDetector(), m_services->modelManager(), m_services->inferenceEngine(),
        m_services->ocrEngine(), m_services->appInitializer(), m_services->modelFetcher());
    // The tester runs in Fatal mode, so any inconsistency in the status rows aborts the test; it
    // is kept in the fixture to watch the rows for as long as the page lives.
    m_statusTester = std::make_unique<QAbstractItemModelTester>(
        page->modelStatuses(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    return page;
  }
  void start() { startWith(m_environment.options()); }
  void startWith(const AppServices::Options& options) {
    // The old window goes first because it holds references into the services about to be
    // replaced.
    m_window.reset();
    // Assigning destroys the previous services only after the window that used them is gone.
    m_services = std::make_unique<AppServices>(options);
    m_window = std::make_unique<HomeViewModel>(m_services->knowledgeBases(), m_services->chatHistory(),
                                               m_services->appInitializer());
  }
  // Rows come in the order LLM, embedding, OCR, as the labels checked below show, so the vector
  // reads e.g. {true, false, false} for the chat model alone.
  std::vector<bool> statusFlags(const LocalLLMSettingsViewModel& page) const {
    std::vector<bool> flags;
    const QAbstractItemModel& rows = *page.modelStatuses();
    for (int row = 0; row < rows.rowCount(); ++row)
      flags.push_back(rows.index(row, 0).data(SchemeModelStatusModel::IsDownloadedRole).toBool());
    return flags;
  }

  // The vector store's embedding model, served by the hub under its identifier.
  void serveEmbeddingModel() {
    testing::TemporaryFolder written;
    testing::writeModel2VecModel(written.path(), testing::tinyEmbeddingModel());
    m_environment.hub().addRepository(std::string(semblant::kDefaultModelIdentifier),
                                      testing::repositoryFiles(written.path()));
  }
  // The caches folder under models and the vector store's identifier is where the page looks for
  // the embedding model on disk.
  static std::filesystem::path embeddingModelFolder() {
    return platform::files::AppPaths::cachesFolder() / "models" /
           std::string(semblant::kDefaultModelIdentifier);
  }

  AppTestEnvironment m_environment;
  // Tesseract's language data is the system's; each test says whether it is there.
  testing::TemporaryFolder m_noLanguageData;
  // Declared after the empty folder so it exists first; TESSDATA_PREFIX points at it, so by
  // default no language data is found and the OCR row reads not downloaded.
  testing::ScopedEnvironment m_languageData{"TESSDATA_PREFIX", m_noLanguageData.path().c_str()};
  std::unique_ptr<AppServices> m_services;
  std::unique_ptr<HomeViewModel> m_window;  // the main window, which shows the download flow
  std::unique_ptr<QAbstractItemModelTester> m_statusTester;
};

TEST_F(LocalLLMSettingsViewModelTest, AFirstShowingDetectsTheDeviceAndAppliesThePresetScheme) {
  start();
  auto page = makePage();
  // Before prepare() nothing is detected, so there is no scheme yet.
  EXPECT_FALSE(page->hasScheme());
  EXPECT_FALSE(page->allModelsReady());

  // Detection runs asynchronously; the scheme appears only after the capability is known.
  page->prepare();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->hasScheme(); }, 20'000));

  EXPECT_TRUE(page->hasCapability());
  EXPECT_EQ(page->chipText(), "M1 Pro");
  EXPECT_EQ(page->memoryText(), "64 GB (48 GB available)");
  EXPECT_EQ(page->ratingText(), "Fair");  // an M1 Pro rates 15
  EXPECT_EQ(page->ratingColorName(), "orange");
  EXPECT_EQ(page->thermalText(), "Good heat dissipation, can run for extended periods");

  EXPECT_EQ(page->schemeName(), "Maximum Efficiency");
  EXPECT_EQ(page->schemeMemoryHint(), u"8GB-16GB Memory \u2022 Suitable for Thin and Light Laptops"_s);
  EXPECT_EQ(page->llmModelName(), "Meta Llama 3 8B");
  EXPECT_EQ(page->ocrModelName(), "Tesseract 5 (English)");  // what recognises text in this build
  EXPECT_FALSE(page->thinkingModeEnabled());
  EXPECT_EQ(page->thinkingModeText(), "Non-Thinking Mode (Faster Response)");
  EXPECT_EQ(page->thinkingModeSymbol(), "lightbulb.slash");
  EXPECT_EQ(page->thinkingModeColorName(), "gray");
  EXPECT_FALSE(page->isConfiguringScheme());

  // Nothing is installed in this environment, so all three rows are unticked and storage reads
  // "Zero KB".
  EXPECT_THAT(statusFlags(*page), ElementsAre(false, false, false));
  EXPECT_FALSE(page->allModelsReady());
  EXPECT_FALSE(page->showsDownload());
  EXPECT_EQ(page->storageUsedText(), "Zero KB");
  EXPECT_EQ(page->showingError(), QString());
}

// After a restart the page showed "Zero KB" while the model sat in the cache: only downloads
// of the running launch were counted.
TEST_F(LocalLLMSettingsViewModelTest, APcShowsItsProcessorAndARatingFromItsCores) {
  // An 8-core AVX2 desktop tower.
  m_environment.systemRoot()
      .remove("proc/device-tree")
      .cpuinfo(
          "processor\t: 0\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\nflags\t\t: sse2 fma f16c avx2\n")
      .onlineCpus("0-7")
      .write("sys/class/dmi/id/chassis_type", "3\n");
  // The root is written before start() so the services read the tower, not the default machine.
  start();
  auto page = makePage();
  page->prepare();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->hasCapability(); }, 20'000));
  // The chip line comes straight from the model name in cpuinfo.
  EXPECT_EQ(page->chipText(), "AMD Ryzen 7 5800X 8-Core Processor");
  // With eight online CPUs and AVX2, 8 × 2.5 gives 20, the lowest speed still rated Good.
  EXPECT_EQ(page->ratingText(), "Good");
  EXPECT_EQ(page->thermalText(), "Good heat dissipation, can run for extended periods");
}

// A virtual machine that reports no thermal data once showed "Good" with "Moderate heating"
// while the log said it could not run the model and the prompt offered it without a word.
// The page, the start-up log and the prompt now judge it the same way.
struct JudgedMachine {
  // The page's chip, rating and thermal texts; the last initializer log line about canRunLocalLLM;
  // and whether the prompt holds the cannot-run paragraph.
  QString chip, rating, thermal;
  std::string canRunLine;
  bool promptWarns;
};

// memoryKiB is in KiB: 16ull << 20 is 16 GiB, 4ull << 20 is 4 GiB.
JudgedMachine judgeVirtualMachine(AppTestEnvironment& environment, std::uint64_t memoryKiB) {
  // 8 AVX2 CPUs, a chassis of "Other", and no thermal zone, throttling counter or cpufreq policy.
  environment.systemRoot()
      .remove("proc/device-tree")
      .remove("sys/devices/system/memory")
      .dmi("Standard PC (Q35 + ICH9, 2009)", "")
      .write("sys/class/dmi/id/chassis_type", "1\n")
      .cpuinfo(
          "processor\t: 0\nmodel name\t: AMD EPYC 7763 64-Core Processor\nflags\t\t: sse2 fma f16c avx2\n")
      .onlineCpus("0-7")
      .memTotalKiB(memoryKiB);
  // The capture and the local services live only for this call, so each machine is judged from a
  // fresh start.
  testing::LogCapture log;
  AppServices services(environment.options());
  HomeViewModel window(services.knowledgeBases(), services.chatHistory(), services.appInitializer());
  // A first launch: start-up judges the machine before it applies the preset scheme.
  QCoro::Task<> startUp = services.appInitializer().initialize();
  // Once the prompt shows, start-up has already judged the machine and logged its verdict.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.showDownloadPrompt(); }, 20'000));
  LocalLLMSettingsViewModel page(services.deviceDetector(), services.modelManager(),
                                 services.inferenceEngine(), services.ocrEngine(), services.appInitializer());
  page.prepare();
  // Both conditions are waited for, so the texts are read after detection has fully ended.
  EXPECT_TRUE(QTest::qWaitFor([&] { return page.hasCapability() && !page.isDetecting(); }, 20'000));
  const QString message = window.downloadPromptMessage();
  std::string canRunLine;
  for (const std::string& line : log.messages("ziz.mindloom.app/initializer"))
    if (line.starts_with("Device capability canRunLocalLLM")) canRunLine = line;
  // Declining lets start-up run on to the end, so the task is ready before services and window go
  // out of scope.
  window.declineDownload();
  EXPECT_TRUE(QTest::qWaitFor([&] { return startUp.isReady(); }, 20'000));
  return {page.chipText(), page.ratingText(), page.thermalText(), canRunLine,
          message.contains(HomeViewModel::kDeviceCannotRunModel)};
}

TEST_F(LocalLLMSettingsViewModelTest, AVirtualMachineWithRoomForTheModelIsOfferedItAndRatedByItsCores) {
  const JudgedMachine judged = judgeVirtualMachine(m_environment, 16ull << 20);
  EXPECT_EQ(judged.chip, "AMD EPYC 7763 64-Core Processor");
  EXPECT_EQ(judged.rating, "Good");  // 8 cores × 2.5 with AVX2
  // With no thermal zone, throttling counter or cpufreq policy, the page says so rather than guess
  // a risk.
  EXPECT_EQ(judged.thermal, "Not reported");
  EXPECT_EQ(judged.canRunLine, "Device capability canRunLocalLLM: true");
  EXPECT_FALSE(judged.promptWarns);
}

TEST_F(LocalLLMSettingsViewModelTest, AVirtualMachineTooSmallForTheModelIsRatedPoorAndThePromptSaysSo) {
  // 4 GiB, of which 3 GB are usable by models.
  const JudgedMachine judged = judgeVirtualMachine(m_environment, 4ull << 20);
  // The same eight AVX2 cores as the larger machine, yet the rating falls to Poor once memory is
  // too small for the model.
  EXPECT_EQ(judged.rating, "Poor");
  EXPECT_EQ(judged.thermal, "Not reported");
  EXPECT_EQ(judged.canRunLine, "Device capability canRunLocalLLM: false");
  EXPECT_TRUE(judged.promptWarns);
}

TEST_F(LocalLLMSettingsViewModelTest, StorageUsedMeasuresTheModelsOnDiskWhenThePageOpens) {
  // The chat model is written into the model folder before the services start, not downloaded
  // through them.
  m_environment.installModel();
  start();
  auto page = makePage();
  page->prepare();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->hasScheme(); }, 20'000));

  // The model manager lists no download of this launch, yet the page measures the folders on disk
  // and so reports a non-zero size.
  EXPECT_TRUE(m_services->modelManager().downloadedModels().empty());
  EXPECT_NE(page->storageUsedText(), "Zero KB");
  EXPECT_THAT(page->storageUsedText().toStdString(), ::testing::EndsWith("KB"));
  EXPECT_THAT(statusFlags(*page), ElementsAre(true, false, false));
  const QAbstractItemModel& rows = *page->modelStatuses();
  EXPECT_EQ(rows.index(0, 0).data(SchemeModelStatusModel::LabelRole), "LLM Model");
  EXPECT_EQ(rows.index(0, 0).data(SchemeModelStatusModel::StatusTextRole), "Downloaded");
  EXPECT_EQ(rows.index(0, 0).data(SchemeModelStatusModel::SymbolRole), "checkmark.circle.fill");
  EXPECT_EQ(rows.index(1, 0).data(SchemeModelStatusModel::LabelRole), "Embedding Model");
  EXPECT_EQ(rows.index(1, 0).data(SchemeModelStatusModel::StatusTextRole), "Not Downloaded");
  EXPECT_EQ(rows.index(2, 0).data(SchemeModelStatusModel::LabelRole), "OCR Model");
  EXPECT_EQ(rows.index(2, 0).data(SchemeModelStatusModel::SymbolRole), "circle");
  // One model present is not enough: allModelsReady needs all three rows.
  EXPECT_FALSE(page->allModelsReady());  // the button stays for the other two
}

// The rows say what this build runs: the scheme's chat model, the vector store's embedding
// model and Tesseract's language data, each as it is on this machine. The scheme's catalog
// embedding and OCR models, which nothing here uses, count for nothing.
TEST_F(LocalLLMSettingsViewModelTest, EachRowShowsTheRealStateOfTheModelItNames) {
  // A bare folder with a config and weights under a catalog id, standing where a catalog model
  // would be cached.
  const auto writeCatalogFolder = [](const std::string& id) {
    const auto folder = platform::files::AppPaths::cachesFolder() / "models" / id;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.json") << R"({"model_type":"qwen3"})";
    std::ofstream(folder / "model.safetensors") << "weights";
  };
  const auto writeEmbeddingModel = [] {
    std::filesystem::create_directories(embeddingModelFolder());
    testing::writeModel2VecModel(embeddingModelFolder(), testing::tinyEmbeddingModel());
  };
  const struct {
    const char* name;
    std::function<void()> arrange;
    bool languageData;
    std::vector<bool> rows;
  } cases[] = {
      {"the chat model alone", [] {}, false, {true, false, false}},
      {"the scheme's catalog models, which this build does not run",
       [&] {
         writeCatalogFolder(EmbeddingModel::catalog().front().id);
         writeCatalogFolder(OCRModel::catalog().front().id);
       },
       false,
       {true, false, false}},
      {"the embedding model the vector store uses", writeEmbeddingModel, false, {true, true, false}},
      {"an embedding model whose download has not finished",
       [&] {
         writeEmbeddingModel();
         // Next to complete files, the hub's bookkeeping marks the download unfinished, so the
         // embedding row must stay unticked.
         std::filesystem::create_directories(embeddingModelFolder() / ".mindloom-hub");
         std::ofstream(embeddingModelFolder() / ".mindloom-hub" / "files.json")
             << R"({"files":{},"partial":{},"unfinished":true})";
       },
       true,
       {true, false, true}},
      {"everything", writeEmbeddingModel, true, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty models cache plus the installed chat model, so one case's
    // files cannot leak into the next.
    std::filesystem::remove_all(platform::files::AppPaths::cachesFolder() / "models");
    m_environment.installModel();
    c.arrange();
    std::optional<testing::ScopedEnvironment> installedData;
    if (c.languageData) installedData.emplace("TESSDATA_PREFIX");  // where Tesseract was built to look
    start();
    auto page = makePage();
    page->prepare();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->hasScheme(); }, 20'000));
    EXPECT_EQ(statusFlags(*page), c.rows);
    // The page is ready exactly when all three rows are ticked.
    EXPECT_EQ(page->allModelsReady(), (c.rows == std::vector<bool>{true, true, true}));
    // Teardown runs in reverse of the build: the tester before the page whose rows it watches, and
    // the window before the services it references.
    m_statusTester.reset();
    page.reset();
    m_window.reset();
    m_services.reset();
  }
}

TEST_F(LocalLLMSettingsViewModelTest, TheButtonRunsTheDownloadFlowAndTheCardFollowsIt) {
  // The chat model's weights transfer is held part-way so the card's progress can be read.
  m_environment.hub().stallNextTransfer(catalogChatModel().id, "model.safetensors", 1'000);
  start();
  auto page = makePage();
  page->downloadRequiredModels();  // no capability known yet: nothing
  EXPECT_FALSE(page->isConfiguringScheme());
  EXPECT_FALSE(m_window->isDownloadingModels());

  page->prepare();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->hasScheme(); }, 20'000))
      << "capability " << page->hasCapability() << " detecting " << page->isDetecting();
  // With the scheme known, the button now starts the download flow through the coordinator.
  page->downloadRequiredModels();
  EXPECT_TRUE(page->isConfiguringScheme());
  EXPECT_TRUE(m_window->isDownloadingModels());  // the main window's overlay shows

  // The card shows once the transfer reports progress, named after the model being fetched.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->showsDownload() && page->hasDownloadProgress(); }, 20'000));
  EXPECT_EQ(page->downloadingText(), "Downloading: Meta Llama 3 8B");
  // Waiting for the stall ensures some bytes have moved before the fraction is read.
  ASSERT_TRUE(m_environment.hub().waitUntilStalled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->downloadFraction() > 0; }, 20'000));
  // The card's percent uses the same static rule as percentText.
  EXPECT_EQ(page->downloadPercentText(), LocalLLMSettingsViewModel::percentText(page->downloadFraction()));

  m_environment.hub().releaseStall();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isConfiguringScheme(); }, 20'000));
  EXPECT_FALSE(page->showsDownload());
  EXPECT_THAT(statusFlags(*page), ElementsAre(true, false, false));  // the hub has no embedding model
  // The fetched chat model now lies on disk, so the measured size is no longer zero.
  EXPECT_NE(page->storageUsedText(), "Zero KB");
  EXPECT_EQ(m_window->downloadStatus(), "Download Complete");
}

// "Download Required Models" brings what the rows miss: after the chat model, the embedding
// model, whose transfer the main window's overlay shows.
TEST_F(LocalLLMSettingsViewModelTest, TheButtonAlsoFetchesTheMissingEmbeddingModel) {
  serveEmbeddingModel();
  // The stall is on the embedding model's weights, so the chat model completes first and the flow
  // pauses on the second fetch.
  m_environment.hub().stallNextTransfer(std::string(semblant::kDefaultModelIdentifier), "model.safetensors",
                                        10);
  start();
  auto page = makePage();
  page->prepare();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->hasScheme(); }, 20'000));
  // Neither model is on disk and no language data is found, so every row starts unticked.
  EXPECT_THAT(statusFlags(*page), ElementsAre(false, false, false));

  page->downloadRequiredModels();
  // The model fetches report downloading only once the embedding transfer has begun, after the
  // chat model.
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_services->modelFetches().isDownloading(); }, 20'000));
  ASSERT_TRUE(m_environment.hub().waitUntilStalled());
  EXPECT_TRUE(page->isConfiguringScheme());
  EXPECT_EQ(m_window->downloadStatus(), "Download Complete");  // the chat model first
  EXPECT_THAT(m_services->modelFetches().status().toStdString(),
              ::testing::StartsWith("Downloading Embedding Model: minishlab/potion-base-4M"));

  m_environment.hub().releaseStall();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isConfiguringScheme(); }, 20'000));
  EXPECT_FALSE(m_services->modelFetches().isDownloading());
  EXPECT_FALSE(m_services->modelFetches().showError());
  // Both fetched models are ticked; OCR stays off, since TESSDATA_PREFIX still points at the empty
  // folder.
  EXPECT_THAT(statusFlags(*page), ElementsAre(true, true, false));
}

TEST_F(LocalLLMSettingsViewModelTest, WithoutACapabilityNoSchemeIsAppliedAndNothingIsReported) {
  // A machine whose memory size cannot be read fails detection.
  AppServices::Options options = m_environment.options();
  testing::TemporaryFolder emptyRoot;
  // An empty system root gives detection nothing to read.
  options.systemRoot = emptyRoot.path();
  startWith(options);
  auto page = makePage();
  QSignalSpy detection(&m_services->deviceDetector(), &DeviceDetector::isDetectingChanged);
  page->prepare();
  // Two changes of isDetecting mean detection has both started and ended.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isDetecting() && detection.count() >= 2; }, 20'000));
  // Any handler queued by the last change runs before the page is checked.
  QCoreApplication::processEvents();
  EXPECT_FALSE(page->hasCapability());
  EXPECT_FALSE(page->hasScheme());
  // A failed detection shows no error text on the page.
  EXPECT_EQ(page->showingError(), QString());
  // Without a capability the button does nothing, so the main window's overlay never rises.
  page->downloadRequiredModels();
  EXPECT_FALSE(m_window->isDownloadingModels());
}

}  // namespace
}  // namespace mindloom
