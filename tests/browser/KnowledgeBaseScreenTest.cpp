// The knowledge-base screen as a user meets it, in the real application on a display
// (xvfb-run): a folder of real documents (man pages set by groff as PDFs, one of them scanned so
// that only recognition reads it, a Word and a PowerPoint file, an image of text) is imported
// into a new knowledge base through the folder dialog; the banner follows the import, the node
// list pages through the result, a search finds a word of the scanned page, and a node's page
// shows its relationships. The models come from a hub on loopback: a chat model that names the
// entity "Unix" in every file, and a tiny embedding model. Screenshots of each state go to
// <build>/screenshots/<palette>/.
#include <gmock/gmock.h>

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <fstream>
#include <map>
#include <optional>

#include "app/HomeViewModel.h"
#include "app/MindloomApp.h"
#include "browser/BrowserServices.h"
#include "browser/ImportedFilesModel.h"
#include "ingest/ImportTaskManager.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/desktop/Appearance.h"
#include "platform/desktop/FileChooser.h"
#include "platform/files/AppPaths.h"
#include "platform/hub/HubEndpoint.h"
#include "runtime/models/ModelCatalog.h"
#include "runtime/models/UserDefaults.h"
#include "runtime/startup/ModelFetchMonitor.h"
#include "tests/browser/RepeatingChatModel.h"
#include "tests/fixtures/DocumentFiles.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/FakeSystemRoot.h"
#include "tests/fixtures/FixtureHub.h"
#include "tests/fixtures/HeldLogLine.h"
#include "tests/fixtures/HostilePdfs.h"
#include "tests/fixtures/PermissionChecks.h"
#include "tests/fixtures/QtWarningCollector.h"
#include "tests/fixtures/QuickItems.h"
#include "tests/fixtures/RenderedDocuments.h"
#include "tests/fixtures/ScreenLayout.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "vectorstore/SemblantModelSource.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using namespace Qt::Literals::StringLiterals;
using platform::files::AppPaths;
using testing::click;
using testing::findItem;
using testing::findItems;
using testing::typeText;
using testing::waitForItem;

// Coreutils' man pages, set by groff; "true" is the one scanned.
const char* const kManPages[] = {"basename", "cat",   "cut",   "date",  "dirname", "echo", "env",   "expand",
                                 "fold",     "head",  "join",  "ln",    "mkdir",   "mv",   "nl",    "nproc",
                                 "paste",    "pwd",   "rmdir", "seq",   "sleep",   "sort", "split", "tail",
                                 "tee",      "touch", "tr",    "uname", "uniq",    "wc"};
constexpr int kDocumentCount = std::size(kManPages) + 4;  // and the scanned page, docx, pptx, image
constexpr auto kImportTimeout = 600'000;                  // ms

// ---- Finding and driving items

// A button (or menu entry, delegate) showing `text`.
QQuickItem* waitForButton(QQuickWindow* window, const QString& text) {
  return waitForItem(window, [&](QQuickItem* item) {
    return item->inherits("QQuickAbstractButton") && item->property("text").toString() == text;
  });
}
QString textOf(QQuickWindow* window, const QString& name) {
  QQuickItem* item = findItem(window->contentItem(), name);
  return item ? item->property("text").toString() : QString();
}
// The labels of the node rows on screen.
QStringList rowLabels(QQuickWindow* window) {
  QStringList labels;
  for (QQuickItem* row : findItems(window->contentItem(), u"nodeRow"_s))
    if (QQuickItem* label = findItem(row, u"nodeLabel"_s)) labels << label->property("text").toString();
  return labels;
}

QUrl fileUrl(const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

// ---- The import dialogs: the chooser drawn in the window (the desktop's own is turned off)

// The entry of the open dialog that stands for `path`.
QQuickItem* waitForDialogEntry(QQuickWindow* window, const fs::path& path) {
  const QUrl url = fileUrl(path);
  return waitForItem(window, [&](QQuickItem* item) {
    return item->inherits("QQuickAbstractButton") && item->property("file").toUrl() == url;
  });
}
void doubleClick(QQuickWindow* window, QQuickItem* item) {
  ASSERT_NE(item, nullptr);
  const QPointF center = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseDClick(window, Qt::LeftButton, Qt::NoModifier, center.toPoint());
}
// Whether the open dialog shows `folder` with `entry` listed, or with its list empty when there
// is none. (Until a folder is read, its list shows the entries of the folder before.)
bool dialogLists(QQuickWindow* window, const fs::path& folder, const std::optional<fs::path>& entry) {
  if (textOf(window, u"fileChooserFolderPath"_s) != QString::fromStdString(folder.string())) return false;
  if (!entry) return findItem(window->contentItem(), u"fileChooserEmptyText"_s) != nullptr;
  const QUrl url = fileUrl(*entry);
  return findItem(window->contentItem(), [&](QQuickItem* item) {
           return item->inherits("QQuickAbstractButton") && item->property("file").toUrl() == url;
         }) != nullptr;
}
bool dialogIsOpen(QQuickWindow* window, const QString& dialogName) {
  QObject* dialog = window->findChild<QObject*>(dialogName);
  QObject* chooser = dialog ? dialog->findChild<QObject*>(u"inWindowFileChooser"_s) : nullptr;
  return chooser && chooser->property("visible").toBool();
}

// Whether the list shows the nodes the count says, the count settled: while an import runs,
// a refresh timer reads them every two seconds, and a new count fades in.
bool listShowsTheNodes(QQuickWindow* window) {
  const QString count = textOf(window, u"nodeCountLabel"_s);
  QObject* countChange = window->findChild<QObject*>(u"nodeCountTransition"_s);
  return count.toInt() > 0 && findItem(window->contentItem(), u"nodeRow"_s) != nullptr &&
         textOf(window, u"rangeLabel"_s).endsWith(u" of "_s + count) && countChange &&
         !countChange->property("running").toBool();
}

// ---- The documents

// Runs `program` with `arguments`, its standard input from `input` (none when empty), and
// returns its standard output; fails the test when it does not end well.
QByteArray run(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
  QProcess process;
  process.start(program, arguments);
  EXPECT_TRUE(process.waitForStarted()) << program.toStdString() << " (scripts/setup installs it)";
  process.write(input);
  process.closeWriteChannel();
  EXPECT_TRUE(process.waitForFinished(60'000));
  EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << ": "
                                   << process.readAllStandardError().toStdString();
  return process.readAllStandardOutput();
}

QByteArray manPageAsPdf(const std::string& name) {
  const QString source = u"/usr/share/man/man1/"_s + QString::fromStdString(name) + u".1.gz"_s;
  EXPECT_TRUE(QFile::exists(source)) << source.toStdString()
                                     << " is missing (scripts/setup installs man pages)";
  return run(u"groff"_s, {u"-mandoc"_s, u"-Tpdf"_s}, run(u"zcat"_s, {source}));
}

void writeFile(const fs::path& file, const QByteArray& bytes) {
  std::ofstream(file, std::ios::binary).write(bytes.constData(), bytes.size());
}

// The folder the user imports: the man pages, "true" scanned (its first page drawn at 150 dpi
// into a PDF without a text layer), a Word and a PowerPoint file, and an image of text.
void writeDocuments(const fs::path& folder) {
  fs::create_directories(folder);
  for (const char* page : kManPages) writeFile(folder / (std::string(page) + ".pdf"), manPageAsPdf(page));

  const fs::path typeset = folder.parent_path() / "true.pdf";
  writeFile(typeset, manPageAsPdf("true"));
  const fs::path raster = folder.parent_path() / "true";
  run(u"pdftoppm"_s, {u"-r"_s, u"150"_s, u"-f"_s, u"1"_s, u"-l"_s, u"1"_s, u"-png"_s, u"-singlefile"_s,
                      QString::fromStdString(typeset.string()), QString::fromStdString(raster.string())});
  const QImage scan(QString::fromStdString(raster.string()) + u".png"_s);
  ASSERT_FALSE(scan.isNull());
  testing::writePdf(
      folder / "true-scanned.pdf",
      {testing::PdfPage{QSizeF(scan.width() * 72.0 / 150, scan.height() * 72.0 / 150), {}, scan}});

  std::ofstream(folder / "knowledge-report.docx", std::ios::binary) << testing::docxArchive(
      "<w:p><w:r><w:t>Knowledge graphs join the documents of a team.</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>Every entity links the files that mention it.</w:t></w:r></w:p>");
  const std::string slide =
      R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="Title"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr/>)"
      R"(<p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:t>Roadmap for the reading group</a:t></a:r></a:p>)"
      R"(</p:txBody></p:sp>)";
  std::ofstream(folder / "roadmap.pptx", std::ios::binary) << testing::pptxArchive({slide});
  const std::string image =
      testing::encodeImage(testing::textImage({"Whiteboard notes", "Ship the browser"}));
  std::ofstream(folder / "whiteboard.png", std::ios::binary) << image;
}

class KnowledgeBaseScreenTest : public ::testing::Test {
 protected:
  KnowledgeBaseScreenTest()
      : m_screenshots(testing::screenshotFolder(QStringLiteral(MINDLOOM_SCREENSHOT_FOLDER))) {
    useApplicationStyle();
    // The dialogs under test are the window's own, whatever the machine's desktop offers.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    if (const char* saved = std::getenv(platform::hub::kHubEndpointVariable)) m_savedEndpoint = saved;
    ::unsetenv(platform::hub::kHubEndpointVariable);
    // Linux on an Apple M1 Pro laptop with 64 GiB.
    m_systemRoot.deviceTreeModel("Apple MacBook Pro (14-inch, M1 Pro, 2021)")
        .cpuinfo("processor\t: 0\nCPU implementer\t: 0x61\n")
        .onlineCpus("0-9")
        .memoryBlocks(128ull << 20, 512);
    // The chat model is in the cache already, as a download of an earlier launch left it; the
    // embedding model comes from the hub at the first import.
    const std::string& chatModel = LLMModel::catalog().front().id;
    testing::writeRepeatingChatModel(AppPaths::cachesFolder() / "models" / chatModel, "Unix|os");
    testing::writeModel2VecModel(m_embedder.path(), testing::tinyEmbeddingModel());
    m_hub.addRepository(std::string(semblant::kDefaultModelIdentifier),
                        testing::repositoryFiles(m_embedder.path()));
    UserDefaults(AppPaths::settingsFile()).setText(kHubEndpointKey, m_hub.endpoint());
  }
  ~KnowledgeBaseScreenTest() override {
    if (m_savedEndpoint) ::setenv(platform::hub::kHubEndpointVariable, m_savedEndpoint->c_str(), 1);
  }

  void screenshot(QQuickWindow* window, const char* name) {
    testing::shootScreens(window, m_screenshots, u"browser-"_s + QString::fromUtf8(name));
  }

  const QString m_screenshots;
  std::optional<std::string> m_savedEndpoint;
  testing::TemporaryAppFolders m_folders;
  testing::FakeSystemRoot m_systemRoot;
  testing::TemporaryFolder m_embedder;
  testing::TemporaryFolder m_files;
  testing::FixtureHub m_hub;
};

TEST_F(KnowledgeBaseScreenTest, ImportsAFolderOfDocumentsAndBrowsesTheResult) {
  const fs::path documents = m_files / "Documents to import";
  writeDocuments(documents);
  ASSERT_FALSE(HasFatalFailure());

  testing::QtWarningCollector warnings;
  MindloomApp app({.systemRoot = m_systemRoot.path(),
                   .sleep = [](std::chrono::milliseconds, std::stop_token cancel) -> QCoro::Task<> {
                     return sleepFor(std::chrono::milliseconds(1), cancel);
                   }});
  // The run logs this line as it starts each file. Held there, the counts and the list stay as
  // they are while the running import is shot.
  testing::HeldLogLine fileStarts("ziz.mindloom.analysis/service", "Processing file: ");
  fileStarts.release();
  ASSERT_TRUE(app.start());
  // The dialogs open in the folder above the documents, as if the user had been there before.
  app.home().browser()->setLastImportFolder(fileUrl(m_files.path()));
  QQuickWindow* window = app.mainWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_NO_FATAL_FAILURE(testing::resizeWindow(window, QSize(1100, 720)));

  // ---- A new knowledge base, opened: its empty state.
  click(window, waitForItem(window, u"createKnowledgeBaseButton"_s));
  ASSERT_NE(waitForItem(window, u"knowledgeBaseNameField"_s), nullptr);
  typeText(window, u"Man Pages"_s);
  click(window, waitForItem(window, u"createButton"_s));
  click(window, waitForItem(window, u"knowledgeBaseRow"_s));
  ASSERT_NE(waitForItem(window, u"knowledgeBaseEmptyState"_s), nullptr);
  EXPECT_EQ(textOf(window, u"knowledgeBaseName"_s), "Man Pages");
  EXPECT_EQ(textOf(window, u"nodeCountLabel"_s), "0");
  screenshot(window, "empty");

  // ---- "Import Folder": the folder dialog, opening in the folder above the documents; the
  // user picks the documents' folder and opens it.
  click(window, waitForItem(window, u"emptyImportFolderButton"_s));
  QQuickItem* entry = waitForDialogEntry(window, documents);
  ASSERT_NE(entry, nullptr);
  click(window, entry);
  screenshot(window, "folder-dialog");
  click(window, waitForButton(window, u"Open"_s));

  // ---- The banner follows the import: running, expanded, paused, running again.
  ImportTaskManager& queue = app.services().importTasks();
  ASSERT_TRUE(QTest::qWaitFor([&] { return textOf(window, u"bannerTitle"_s) == u"Importing..."_s; }, 60'000));
  ASSERT_EQ(queue.tasks().size(), 1u);
  EXPECT_EQ(queue.tasks().front().totalCount, kDocumentCount);
  EXPECT_EQ(findItem(window->contentItem(), u"knowledgeBaseEmptyState"_s), nullptr);
  EXPECT_FALSE(waitForItem(window, u"importMenuButton"_s)->isEnabled());
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return queue.tasks().front().completedFileNames.size() >= 3; }, kImportTimeout));
  // Held at the start of a file, once the list shows the nodes read so far (the refresh timer
  // reads them every two seconds).
  fileStarts.hold();
  ASSERT_TRUE(QTest::qWaitFor([&] { return fileStarts.isHeld(); }, kImportTimeout));
  ASSERT_TRUE(QTest::qWaitFor([&] { return listShowsTheNodes(window); }, 10'000))
      << textOf(window, u"rangeLabel"_s).toStdString();
  screenshot(window, "import-running");
  click(window, waitForItem(window, u"expandImportButton"_s));
  ASSERT_NE(waitForItem(window, u"importedFiles"_s), nullptr);
  EXPECT_TRUE(listShowsTheNodes(window));
  screenshot(window, "import-expanded");
  fileStarts.release();
  click(window, waitForItem(window, u"pauseImportButton"_s));
  ASSERT_TRUE(QTest::qWaitFor([&] { return textOf(window, u"bannerTitle"_s) == u"Paused"_s; }));
  EXPECT_NE(waitForItem(window, u"resumeImportButton"_s), nullptr);
  EXPECT_EQ(findItem(window->contentItem(), u"pauseImportButton"_s), nullptr);
  // A paused import is still active: the refresh timer reads the counts the import has reached.
  ASSERT_TRUE(QTest::qWaitFor([&] { return textOf(window, u"nodeCountLabel"_s).toInt() > 0; }));
  ASSERT_NE(waitForItem(window, u"nodeRow"_s), nullptr);
  screenshot(window, "import-paused");
  click(window, waitForItem(window, u"resumeImportButton"_s));
  ASSERT_TRUE(QTest::qWaitFor([&] { return textOf(window, u"bannerTitle"_s) == u"Importing..."_s; }));

  // ---- The end: the banner goes, the counts are read once more.
  ASSERT_TRUE(QTest::qWaitFor([&] { return findItem(window->contentItem(), u"importBanner"_s) == nullptr; },
                              kImportTimeout));
  const ImportTask& task = queue.tasks().front();
  EXPECT_EQ(task.status, ImportTaskStatus::Completed);
  EXPECT_EQ(task.completedFileNames.size(), static_cast<std::size_t>(kDocumentCount));
  // A document node per file and the one entity the model names in each.
  const QString nodeCount = QString::number(kDocumentCount + 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return textOf(window, u"nodeCountLabel"_s) == nodeCount; }));
  EXPECT_TRUE(waitForItem(window, u"importMenuButton"_s)->isEnabled());
  ASSERT_NE(waitForItem(window, u"nodeRow"_s), nullptr);
  EXPECT_EQ(textOf(window, u"rangeLabel"_s), u"1\u2013"_s + nodeCount + u" of "_s + nodeCount);
  screenshot(window, "list");
  // The button that reveals a row's file stands on the row's tag line, not below it.
  for (QQuickItem* row : findItems(window->contentItem(), u"nodeRow"_s)) {
    const QQuickItem* button = findItem(row, u"revealFileButton"_s);
    const QQuickItem* file = findItem(row, u"fileTag"_s);
    if (!button || !file || !button->isVisible()) continue;
    EXPECT_NEAR(button->mapToScene({0, button->height() / 2}).y(),
                file->mapToScene({0, file->height() / 2}).y(), 1)
        << findItem(row, u"nodeLabel"_s)->property("text").toString().toStdString();
  }

  // ---- Paging: 25 per page, then the second page.
  click(window, waitForItem(window, u"pageSizePicker"_s));
  click(window, waitForButton(window, u"25 items"_s));
  ASSERT_TRUE(QTest::qWaitFor([&] { return textOf(window, u"pageLabel"_s) == u"Page 1 / 2"_s; }));
  EXPECT_EQ(textOf(window, u"rangeLabel"_s), u"1\u201325 of "_s + nodeCount);
  click(window, waitForItem(window, u"nextPageButton"_s));
  ASSERT_TRUE(QTest::qWaitFor([&] { return textOf(window, u"pageLabel"_s) == u"Page 2 / 2"_s; }));
  EXPECT_EQ(textOf(window, u"rangeLabel"_s), u"26\u2013"_s + nodeCount + u" of "_s + nodeCount);
  EXPECT_FALSE(findItem(window->contentItem(), u"nextPageButton"_s)->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] {
    QQuickItem* rows = findItem(window->contentItem(), u"nodeRows"_s);
    return rows && rows->property("count").toInt() == kDocumentCount + 1 - 25;
  }));
  screenshot(window, "list-page-2");

  // ---- A word of the scanned page, which only recognition could read.
  click(window, waitForItem(window, u"searchField"_s));
  typeText(window, u"successfully"_s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return rowLabels(window).contains(u"true-scanned.pdf"_s); }));
  EXPECT_FALSE(rowLabels(window).contains(u"true.pdf"_s));
  screenshot(window, "search");

  // ---- A node's page: the entity, joined to every file.
  click(window, waitForItem(window, u"clearSearchButton"_s));
  click(window, waitForItem(window, u"searchField"_s));
  typeText(window, u"Unix"_s);
  QQuickItem* unix = waitForItem(window, [](QQuickItem* item) {
    QQuickItem* label = item->objectName() == u"nodeRow"_s ? findItem(item, u"nodeLabel"_s) : nullptr;
    return label && label->property("text") == u"Unix"_s;
  });
  click(window, unix);
  ASSERT_NE(waitForItem(window, u"relationshipRow"_s), nullptr);
  EXPECT_EQ(textOf(window, u"connectionCountLabel"_s), QString::number(kDocumentCount) + u" connections"_s);
  EXPECT_EQ(textOf(window, u"nodeDetailLabel"_s), u"Unix"_s);
  screenshot(window, "node-detail");

  // "View in Graph" closes the page and shows the 3D graph.
  click(window, waitForItem(window, u"viewInGraphButton"_s));
  ASSERT_NE(waitForItem(window, u"graphView3D"_s), nullptr);
  EXPECT_EQ(findItem(window->contentItem(), u"nodeDetailPage"_s), nullptr);
  // The list has slid out of view.
  ASSERT_TRUE(QTest::qWaitFor([&] { return findItem(window->contentItem(), u"searchField"_s) == nullptr; }));
  screenshot(window, "graph");

  // Nothing on the way made Qt or QML complain. (Qt 6.4's animation timer reports stopping a
  // driver that had stopped already when the window is grabbed between frames; that is its own.)
  std::vector<std::string> complaints;
  for (const QString& warning : warnings.warnings())
    if (!warning.startsWith(u"QUnifiedTimer::stopAnimationDriver"_s))
      complaints.push_back(warning.toStdString());
  EXPECT_THAT(complaints, ::testing::IsEmpty());
}

// A folder of good files and bad ones: a file without read permission, a truncated Word file,
// an empty PDF and an empty text file. The banner's list shows each bad file as failed, with
// its reason, and the task does not end as a success. The screenshots are taken in states the
// run is held in: downloading, while the embedding model's first download is held part-way (the
// run waits in its first good file); paused, which stops that download; running, the model
// downloaded, while the run waits at the start of a file; and paused there with the failures
// listed.
TEST_F(KnowledgeBaseScreenTest, ShowsEachFileThatFailsWithItsReason) {
  testing::ScopedPermissionChecks permissionChecks;  // file modes hold for root too
  const fs::path folder = m_files / "Mixed files";
  fs::create_directories(folder);
  const char* const topics[] = {"rivers", "mountains", "forests", "deserts", "glaciers", "islands"};
  for (const char* topic : topics)
    std::ofstream(folder / (std::string(topic) + ".txt"))
        << "Field notes on " << topic << ". The survey of " << topic << " ran for a whole season.";
  std::ofstream(folder / "locked.txt") << "nobody may read this";
  fs::permissions(folder / "locked.txt", fs::perms::none);
  const std::string docx = testing::docxArchive("<w:p><w:r><w:t>Cut off in the middle.</w:t></w:r></w:p>");
  std::ofstream(folder / "truncated.docx", std::ios::binary) << docx.substr(0, docx.size() / 2);
  std::ofstream(folder / "empty.pdf") << "";
  std::ofstream(folder / "empty.txt") << "";
  // A page that would keep the PDF reader busy for many seconds.
  std::ofstream(folder / "forms.pdf", std::ios::binary) << testing::nestedFormsPdf();
  const std::vector<std::string> bad = {"empty.pdf", "empty.txt", "forms.pdf", "locked.txt",
                                        "truncated.docx"};
  const std::size_t total = std::size(topics) + bad.size();

  const std::string embeddingModel(semblant::kDefaultModelIdentifier);
  m_hub.stallNextTransfer(embeddingModel, "model.safetensors", 64);
  // However the test ends, the download is let go before the hub goes.
  const std::unique_ptr<testing::FixtureHub, void (*)(testing::FixtureHub*)> releaseAtEnd(
      &m_hub, [](testing::FixtureHub* hub) { hub->releaseStall(); });

  testing::QtWarningCollector warnings;
  MindloomApp app({.systemRoot = m_systemRoot.path(),
                   .sleep = [](std::chrono::milliseconds, std::stop_token cancel) -> QCoro::Task<> {
                     return sleepFor(std::chrono::milliseconds(1), cancel);
                   }});
  // The run logs this line as it starts each file, or starts it again after a pause. Held
  // there, the run is never further on than the test has seen; until the first pause every
  // file goes on.
  testing::HeldLogLine fileStarts("ziz.mindloom.analysis/service", "Processing file: ");
  fileStarts.release();
  ASSERT_TRUE(app.start());
  app.home().browser()->setLastImportFolder(fileUrl(m_files.path()));
  QQuickWindow* window = app.mainWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_NO_FATAL_FAILURE(testing::resizeWindow(window, QSize(1100, 720)));
  click(window, waitForItem(window, u"createKnowledgeBaseButton"_s));
  ASSERT_NE(waitForItem(window, u"knowledgeBaseNameField"_s), nullptr);
  typeText(window, u"Field Notes"_s);
  click(window, waitForItem(window, u"createButton"_s));
  click(window, waitForItem(window, u"knowledgeBaseRow"_s));
  ASSERT_NE(waitForItem(window, u"knowledgeBaseEmptyState"_s), nullptr);

  click(window, waitForItem(window, u"emptyImportFolderButton"_s));
  click(window, waitForDialogEntry(window, folder));
  click(window, waitForButton(window, u"Open"_s));

  // Running, held in the first good file while the embedding model's download is held, which
  // the download overlay shows.
  ImportTaskManager& queue = app.services().importTasks();
  const ModelFetchMonitor& download = app.services().modelFetches();
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_hub.waitUntilStalled(std::chrono::milliseconds(0)); }, 60'000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return download.isDownloading(); }, 10'000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return textOf(window, u"bannerTitle"_s) == u"Importing..."_s; }, 10'000));
  ASSERT_EQ(queue.tasks().size(), 1u);
  const Uuid taskId = queue.tasks().front().id;
  EXPECT_EQ(queue.tasks().front().status, ImportTaskStatus::Running);
  screenshot(window, "import-failures-downloading");
  // Where the banner's Pause button stands while a file is under way; between two files, with
  // no current file to name, the banner keeps its height and its buttons stay there.
  const auto pausePlace = [&] {
    QQuickItem* pause = findItem(window->contentItem(), u"pauseImportButton"_s);
    return pause ? pause->mapRectToScene(pause->boundingRect()) : QRectF();
  };
  const QRectF pauseWhileReading = pausePlace();

  // Paused: the held download stops, which is no failure, and the file is set aside, to be
  // done again on resume. The queue is paused and resumed directly, not through the banner's
  // buttons (the other screen test presses those).
  fileStarts.hold();
  const auto setPaused = [&](bool paused) {
    if (paused)
      queue.pauseTask(taskId);
    else
      queue.resumeTask(taskId);
    const QString title = paused ? u"Paused"_s : u"Importing..."_s;
    return QTest::qWaitFor([&] { return textOf(window, u"bannerTitle"_s) == title; }, 10'000);
  };
  ASSERT_TRUE(setPaused(true));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !download.isDownloading(); }, 10'000));
  EXPECT_FALSE(download.showError()) << download.errorMessage().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    QQuickItem* card = findItem(window->contentItem(), u"downloadCard"_s);
    return !card || !card->isVisible();
  }));
  m_hub.releaseStall();  // to a client that has gone
  screenshot(window, "import-failures-paused");

  // Then the files go on up to the last two, so that the banner is still there: running, held
  // at the start of a file with the model downloaded, and then paused with the list open, for
  // their pictures.
  const auto outcomes = [&] {
    const ImportTask& task = queue.tasks().front();
    return task.completedFileNames.size() + task.failedFiles.size();
  };
  ASSERT_LE(outcomes() + 2, total);
  ASSERT_TRUE(setPaused(false));
  fileStarts.letThrough(static_cast<int>(total - 2 - outcomes()));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return fileStarts.isHeld() && outcomes() == total - 2; }, kImportTimeout));
  EXPECT_FALSE(download.isDownloading());
  ASSERT_TRUE(QTest::qWaitFor([&] { return listShowsTheNodes(window); }, 10'000))
      << textOf(window, u"rangeLabel"_s).toStdString();
  EXPECT_EQ(textOf(window, u"bannerTitle"_s), u"Importing..."_s);
  screenshot(window, "import-failures-running");
  EXPECT_EQ(pausePlace(), pauseWhileReading) << "the banner's buttons moved between two files";
  // The banner keeps the state the user last left it in, which an earlier screen may have set.
  QObject* banner = findItem(window->contentItem(), u"importBanner"_s)->property("banner").value<QObject*>();
  ASSERT_NE(banner, nullptr);
  if (!banner->property("isExpanded").toBool()) click(window, waitForItem(window, u"expandImportButton"_s));
  ASSERT_NE(waitForItem(window, u"importedFiles"_s), nullptr);
  ASSERT_TRUE(setPaused(true));
  ASSERT_GE(queue.tasks().front().failedFiles.size(), 2u);

  // Each failed file so far has a row of the list on screen that names it and says why.
  auto* rows =
      findItem(window->contentItem(), u"importedFiles"_s)->property("model").value<QAbstractItemModel*>();
  ASSERT_NE(rows, nullptr);
  std::map<QString, QString> failedRows;
  for (int row = 0; row < rows->rowCount(); ++row)
    if (rows->index(row, 0).data(ImportedFilesModel::FailedRole).toBool())
      failedRows[rows->index(row, 0).data(ImportedFilesModel::FileNameRole).toString()] =
          rows->index(row, 0).data(ImportedFilesModel::ReasonRole).toString();
  std::map<QString, QString> failedSoFar;
  for (const ImportFileFailure& failure : queue.tasks().front().failedFiles)
    failedSoFar[QString::fromStdString(failure.fileName)] = QString::fromStdString(failure.reason);
  EXPECT_EQ(failedRows, failedSoFar);
  for (const auto& [name, reason] : failedRows) EXPECT_FALSE(reason.isEmpty()) << name.toStdString();
  EXPECT_NE(waitForItem(window, u"failedFileReason"_s), nullptr);
  EXPECT_EQ(textOf(window, u"bannerTitle"_s), u"Paused"_s);
  screenshot(window, "import-failures-expanded");
  ASSERT_TRUE(setPaused(false));
  fileStarts.release();

  // The end stays on screen with its failures until it is closed: every file taken counted,
  // the message, and each failed file with why.
  ASSERT_TRUE(QTest::qWaitFor([&] { return textOf(window, u"bannerTitle"_s) == u"Import failed"_s; },
                              kImportTimeout));
  const ImportTask& task = queue.tasks().front();
  EXPECT_EQ(task.status, ImportTaskStatus::Failed);
  EXPECT_EQ(task.errorMessage, "5 of 11 files could not be imported");
  EXPECT_EQ(textOf(window, u"bannerCount"_s), u"11 / 11 files"_s);
  EXPECT_EQ(textOf(window, u"bannerError"_s), u"5 of 11 files could not be imported"_s);
  int failedRowCount = 0;
  for (int row = 0; row < rows->rowCount(); ++row)
    failedRowCount += rows->index(row, 0).data(ImportedFilesModel::FailedRole).toBool() ? 1 : 0;
  EXPECT_EQ(failedRowCount, static_cast<int>(bad.size()));
  EXPECT_TRUE(banner->property("isExpanded").toBool());
  EXPECT_THAT(task.completedFileNames, ::testing::SizeIs(std::size(topics)));
  std::map<std::string, std::string> failed;
  for (const ImportFileFailure& failure : task.failedFiles) failed[failure.fileName] = failure.reason;
  ASSERT_THAT(failed, ::testing::SizeIs(bad.size()));
  for (const std::string& name : bad) EXPECT_THAT(failed[name], ::testing::Not(::testing::IsEmpty())) << name;
  EXPECT_EQ(failed["empty.txt"], "empty file");
  EXPECT_EQ(failed["forms.pdf"], "document too complex");
  // A document node per good file and the one entity the model names in each.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return textOf(window, u"nodeCountLabel"_s) == QString::number(std::size(topics) + 1) &&
           listShowsTheNodes(window);
  }));
  screenshot(window, "import-failures-ended");
  click(window, waitForItem(window, u"closeImportButton"_s));
  ASSERT_TRUE(QTest::qWaitFor([&] { return findItem(window->contentItem(), u"importBanner"_s) == nullptr; }));
  EXPECT_TRUE(queue.tasks().empty());

  std::vector<std::string> complaints;
  for (const QString& warning : warnings.warnings())
    if (!warning.startsWith(u"QUnifiedTimer::stopAnimationDriver"_s))
      complaints.push_back(warning.toStdString());
  EXPECT_THAT(complaints, ::testing::IsEmpty());
}

// The import dialogs take what they show after a double-click into a folder. Folder: inside
// Documents/Licences, which holds files and no folder, nothing is selected and Open imports
// Licences. File: inside Documents/Papers, Return with nothing selected says so and the dialog
// stays; the file then selected is the one Open imports.
TEST_F(KnowledgeBaseScreenTest, TheImportDialogsTakeWhatTheyShowAfterADoubleClickIntoAFolder) {
  const fs::path documents = m_files / "Documents";
  const fs::path licences = documents / "Licences";
  const fs::path papers = documents / "Papers";
  fs::create_directories(licences);
  fs::create_directories(papers);
  std::ofstream(documents / "cover.txt") << "A cover letter for the reading group.";
  std::ofstream(licences / "mit.txt") << "Permission is granted to the person who obtains the software.";
  std::ofstream(licences / "apache.txt") << "Licensed under the Apache License, Version 2.0.";
  std::ofstream(papers / "notes.txt") << "Notes on the survey of rivers and their deltas.";
  std::ofstream(papers / "draft.txt") << "A draft that nobody imports.";

  testing::QtWarningCollector warnings;
  MindloomApp app({.systemRoot = m_systemRoot.path(),
                   .sleep = [](std::chrono::milliseconds, std::stop_token cancel) -> QCoro::Task<> {
                     return sleepFor(std::chrono::milliseconds(1), cancel);
                   }});
  ASSERT_TRUE(app.start());
  app.home().browser()->setLastImportFolder(fileUrl(m_files.path()));
  QQuickWindow* window = app.mainWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_NO_FATAL_FAILURE(testing::resizeWindow(window, QSize(1100, 720)));
  click(window, waitForItem(window, u"createKnowledgeBaseButton"_s));
  ASSERT_NE(waitForItem(window, u"knowledgeBaseNameField"_s), nullptr);
  typeText(window, u"Licences"_s);
  click(window, waitForItem(window, u"createButton"_s));
  click(window, waitForItem(window, u"knowledgeBaseRow"_s));
  ASSERT_NE(waitForItem(window, u"knowledgeBaseEmptyState"_s), nullptr);
  ImportTaskManager& queue = app.services().importTasks();
  const auto ended = [&](std::size_t task) {
    const ImportTask& ending = queue.tasks().at(task);
    return !ending.isActiveForCancel();
  };
  const auto completedFiles = [&](std::size_t task) {
    std::vector<std::string> names = queue.tasks().at(task).completedFileNames;
    std::sort(names.begin(), names.end());
    return names;
  };

  // ---- "Import Folder": into Documents, into Licences, Open.
  click(window, waitForItem(window, u"emptyImportFolderButton"_s));
  doubleClick(window, waitForDialogEntry(window, documents));
  doubleClick(window, waitForDialogEntry(window, licences));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialogLists(window, licences, std::nullopt); }));
  EXPECT_EQ(textOf(window, u"fileChooserNote"_s), u"Folder: Licences"_s);
  screenshot(window, "folder-dialog-inside");
  click(window, waitForButton(window, u"Open"_s));
  ASSERT_TRUE(QTest::qWaitFor([&] { return queue.tasks().size() == 1; }));
  EXPECT_FALSE(dialogIsOpen(window, u"importFolderDialog"_s));
  EXPECT_EQ(queue.tasks().front().totalCount, 2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended(0); }, kImportTimeout));
  EXPECT_EQ(queue.tasks().front().status, ImportTaskStatus::Completed)
      << queue.tasks().front().errorMessage.value_or("");
  EXPECT_THAT(completedFiles(0), ::testing::ElementsAre("apache.txt", "mit.txt"));

  // ---- "Import File": it opens in Licences, where the folder was taken from; up to
  // Documents, into Papers. (The overlay of the embedding model's download, which the first
  // import made, goes first.)
  QObject* downloadOverlay = window->findChild<QObject*>(u"downloadOverlay"_s);
  ASSERT_NE(downloadOverlay, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !downloadOverlay->property("visible").toBool(); }));
  QQuickItem* importMenu = waitForItem(window, u"importMenuButton"_s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return importMenu->isEnabled(); }));
  click(window, importMenu);
  click(window, waitForItem(window, u"importFileMenuItem"_s));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialogLists(window, licences, licences / "mit.txt"); }));
  click(window, waitForItem(window, u"fileChooserUpButton"_s));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialogLists(window, documents, papers); }));
  doubleClick(window, waitForDialogEntry(window, papers));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialogLists(window, papers, papers / "notes.txt"); }));
  // Return with nothing selected: why nothing was taken, and the dialog stays.
  QTest::keyClick(window, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return textOf(window, u"fileChooserNote"_s) ==
           QString::fromUtf8(platform::desktop::FileChooser::kNothingSelectedText);
  }));
  EXPECT_TRUE(dialogIsOpen(window, u"importFileDialog"_s));
  EXPECT_EQ(queue.tasks().size(), 1u);
  screenshot(window, "file-dialog-nothing-selected");
  click(window, waitForDialogEntry(window, papers / "notes.txt"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return textOf(window, u"fileChooserNote"_s) == u"File: notes.txt"_s; }));
  screenshot(window, "file-dialog-selected");
  click(window, waitForButton(window, u"Open"_s));
  ASSERT_TRUE(QTest::qWaitFor([&] { return queue.tasks().size() == 2; }));
  EXPECT_FALSE(dialogIsOpen(window, u"importFileDialog"_s));
  EXPECT_EQ(queue.tasks().back().totalCount, 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended(1); }, kImportTimeout));
  EXPECT_EQ(queue.tasks().back().status, ImportTaskStatus::Completed)
      << queue.tasks().back().errorMessage.value_or("");
  EXPECT_THAT(completedFiles(1), ::testing::ElementsAre("notes.txt"));

  std::vector<std::string> complaints;
  for (const QString& warning : warnings.warnings())
    if (!warning.startsWith(u"QUnifiedTimer::stopAnimationDriver"_s))
      complaints.push_back(warning.toStdString());
  EXPECT_THAT(complaints, ::testing::IsEmpty());
}

// A knowledge base and a chat history whose files are damaged, as a launch finds them: the History
// section and the knowledge base's screen say that they could not be read and why, where the
// rows and the empty state would be, and no count; the damaged files are left as they are.
TEST_F(KnowledgeBaseScreenTest, ShowsAKnowledgeBaseAndAChatHistoryThatCannotBeRead) {
  const fs::path documents = AppPaths::documentsFolder();
  fs::path database;
  {
    KnowledgeBaseManager registry(documents, {});
    auto created = registry.createKnowledgeBase("Field Notes");
    while (!created.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    database = registry.databaseURL(created.result().id);
  }
  const std::string damage(8192, 'x');
  std::ofstream(database, std::ios::binary) << damage;
  std::ofstream(documents / "chat_history.sqlite", std::ios::binary) << damage;

  testing::QtWarningCollector warnings;
  MindloomApp app({.systemRoot = m_systemRoot.path(),
                   .sleep = [](std::chrono::milliseconds, std::stop_token cancel) -> QCoro::Task<> {
                     return sleepFor(std::chrono::milliseconds(1), cancel);
                   }});
  ASSERT_TRUE(app.start());
  QQuickWindow* window = app.mainWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

  ASSERT_NE(waitForItem(window, u"historyUnreadable"_s), nullptr);
  EXPECT_EQ(textOf(window, u"historyFailure"_s),
            u"The file "_s + QString::fromStdString((documents / "chat_history.sqlite").string()) +
                u" is damaged and cannot be read. Restore it from a backup if you have one."_s);
  click(window, waitForItem(window, u"knowledgeBaseRow"_s));
  ASSERT_NE(waitForItem(window, u"knowledgeBaseUnreadableState"_s), nullptr);
  EXPECT_EQ(textOf(window, u"knowledgeBaseReadFailure"_s),
            u"The file "_s + QString::fromStdString(database.string()) +
                u" is damaged and cannot be read. Restore it from a backup if you have one."_s);
  EXPECT_EQ(findItem(window->contentItem(), u"knowledgeBaseEmptyState"_s), nullptr);
  EXPECT_EQ(findItem(window->contentItem(), u"nodeCountLabel"_s), nullptr);
  screenshot(window, "unreadable");

  std::ifstream stream(database, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(stream), {}) == damage)
      << "the database was written";
  std::vector<std::string> complaints;
  for (const QString& warning : warnings.warnings())
    if (!warning.startsWith(u"QUnifiedTimer::stopAnimationDriver"_s))
      complaints.push_back(warning.toStdString());
  EXPECT_THAT(complaints, ::testing::IsEmpty());
}

}  // namespace
}  // namespace mindloom
