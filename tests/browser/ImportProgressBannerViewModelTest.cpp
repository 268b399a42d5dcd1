#include "browser/ImportProgressBannerViewModel.h"

#include <gmock/gmock.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "tests/browser/BrowserTestSupport.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using Banner = ImportProgressBannerViewModel;
using Button = ImportProgressBannerViewModel::Button;

ImportTask task(ImportTaskStatus status, std::vector<std::string> completed = {}, std::int64_t total = 0,
                std::optional<std::string> current = std::nullopt,
                std::optional<std::string> error = std::nullopt) {
  ImportTask t;
  t.id = Uuid::random();
  t.kbId = Uuid::random();
  t.status = status;
  t.completedFileNames = std::move(completed);
  t.totalCount = total;
  t.progress =
      total > 0 ? static_cast<double>(t.completedFileNames.size()) / static_cast<double>(total) : 0.0;
  t.currentFileName = std::move(current);
  t.errorMessage = std::move(error);
  return t;
}

TEST(ImportProgressBannerViewModelTest, ShowsEachStatusWithItsIconTitleAndButtons) {
  struct Case {
    ImportTaskStatus status;
    const char* symbol;
    const char* color;
    const char* title;
    bool showsProgress;
    std::vector<Button> buttons;
  };
  const Case cases[] = {
      {ImportTaskStatus::Pending,
       "doc.badge.plus",
       "secondary",
       "Waiting to start...",
       false,
       {Button::Cancel}},
      {ImportTaskStatus::Running,
       "arrow.down.doc.fill",
       "blue",
       "Importing...",
       true,
       {Button::Pause, Button::Cancel}},
      {ImportTaskStatus::Paused,
       "pause.circle.fill",
       "secondary",
       "Paused",
       true,
       {Button::Resume, Button::Cancel}},
      {ImportTaskStatus::Cancelled, "doc.badge.plus", "secondary", "Cancelled", false, {Button::Close}},
      {ImportTaskStatus::Completed,
       "doc.badge.plus",
       "secondary",
       "Import completed",
       false,
       {Button::Close}},
      {ImportTaskStatus::Failed, "doc.badge.plus", "secondary", "Import failed", false, {Button::Close}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const ImportTask shown = task(c.status, {"a.pdf", "b.txt"}, 5, "c.png");
    const Banner::Presentation p = Banner::present(shown);
    EXPECT_EQ(p.symbol, c.symbol);
    EXPECT_EQ(p.symbolColor, c.color);
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.countText, "2 / 5 files");
    EXPECT_EQ(p.showsProgress, c.showsProgress);
    // The file being read shows with the progress bar, and only there.
    EXPECT_EQ(p.currentFileText, c.showsProgress ? u"Current: c.png"_s : QString());
    EXPECT_EQ(p.buttons, c.buttons);

    // The published properties follow the same rules.
    Banner banner;
    banner.setTask(shown);
    EXPECT_TRUE(banner.hasTask());
    EXPECT_EQ(banner.showsPause(), c.status == ImportTaskStatus::Running);
    EXPECT_EQ(banner.showsResume(), c.status == ImportTaskStatus::Paused);
    EXPECT_EQ(banner.showsCancel(), c.buttons.back() == Button::Cancel);
    EXPECT_EQ(banner.showsClose(), c.buttons == std::vector{Button::Close});
    EXPECT_EQ(banner.completedFileNames(), QStringList({u"a.pdf"_s, u"b.txt"_s}));
  }
}

// One file that failed before the task held it, one that failed in its run.
ImportTask withFailures(ImportTask t) {
  t.failedFiles = {{-1, "private", "could not be listed: Permission denied"}, {1, "x.pdf", "no text found"}};
  return t;
}

TEST(ImportProgressBannerViewModelTest, ShowsCountsTheCurrentFileAndErrorsAsTheTaskHasThem) {
  struct Case {
    const char* name;
    ImportTask task;
    const char* countText;
    const char* currentFileText;
    const char* errorText;
  };
  const std::string longName = std::string(300, 'x') + ".pdf";
  const Case cases[] = {
      {"nothing yet", task(ImportTaskStatus::Running), "0 / 0 files", "", ""},
      {"no current file", task(ImportTaskStatus::Running, {}, 3), "0 / 3 files", "", ""},
      {"an empty current file", task(ImportTaskStatus::Running, {}, 3, ""), "0 / 3 files", "", ""},
      {"a paused task keeps its line", task(ImportTaskStatus::Paused, {"a"}, 3, "b.pdf"), "1 / 3 files",
       "Current: b.pdf", ""},
      {"a long name, whole", task(ImportTaskStatus::Running, {}, 1, longName), "0 / 1 files", nullptr, ""},
      {"an error while running", task(ImportTaskStatus::Running, {}, 2, "a", "Disk full"), "0 / 2 files",
       "Current: a", "Disk full"},
      {"an error at the end",
       task(ImportTaskStatus::Failed, {"a"}, 2, std::nullopt, "Import cancelled by user"), "1 / 2 files", "",
       "Import cancelled by user"},
      {"an empty error", task(ImportTaskStatus::Failed, {}, 2, std::nullopt, ""), "0 / 2 files", "", ""},
      {"failed files count as taken", withFailures(task(ImportTaskStatus::Running, {"a", "b"}, 6, "c")),
       "4 / 6 files", "Current: c", ""},
      {"every file taken at the end",
       withFailures(task(ImportTaskStatus::Failed, {"a", "b", "c", "d"}, 6, std::nullopt,
                         "2 of 6 files could not be imported")),
       "6 / 6 files", "", "2 of 6 files could not be imported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Banner::Presentation p = Banner::present(c.task);
    EXPECT_EQ(p.countText, c.countText);
    EXPECT_EQ(p.currentFileText, c.currentFileText ? QString::fromUtf8(c.currentFileText)
                                                   : u"Current: "_s + QString::fromStdString(longName));
    EXPECT_EQ(p.errorText, c.errorText);
  }
}

TEST(ImportProgressBannerViewModelTest, KeepsItsExpansionAcrossTasks) {
  Banner banner;
  EXPECT_FALSE(banner.hasTask());
  EXPECT_EQ(banner.chevronSymbol(), "chevron.down");
  banner.toggleExpanded();
  EXPECT_TRUE(banner.isExpanded());
  EXPECT_EQ(banner.chevronSymbol(), "chevron.up");
  banner.setTask(task(ImportTaskStatus::Running));
  banner.setTask(task(ImportTaskStatus::Paused));
  EXPECT_TRUE(banner.isExpanded());
  banner.toggleExpanded();
  EXPECT_FALSE(banner.isExpanded());
}

// Every finished file gets a row, in order, however many; a file finished since the last change
// is appended, so the rows on screen stay where they are.
TEST(ImportProgressBannerViewModelTest, ListsEveryImportedFileAndAppendsTheNewOnes) {
  Banner banner;
  QAbstractItemModelTester tester(banner.completedFiles(),
                                  QAbstractItemModelTester::FailureReportingMode::Fatal);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("file " + std::to_string(i) + ".txt");
  names.push_back("file 0.txt");  // two files of one name get a row each
  banner.setTask(task(ImportTaskStatus::Running, names, 400));
  ASSERT_EQ(banner.completedFiles()->rowCount(), 301);
  EXPECT_EQ(banner.completedFiles()->index(299).data(ImportedFilesModel::FileNameRole), u"file 299.txt"_s);
  EXPECT_EQ(banner.completedFiles()->index(300).data(ImportedFilesModel::FileNameRole), u"file 0.txt"_s);

  QSignalSpy inserted(banner.completedFiles(), &QAbstractItemModel::rowsInserted);
  QSignalSpy reset(banner.completedFiles(), &QAbstractItemModel::modelReset);
  names.push_back("late.pdf");
  banner.setTask(task(ImportTaskStatus::Running, names, 400));
  ASSERT_EQ(inserted.count(), 1);
  EXPECT_EQ(inserted.front().at(1).toInt(), 301);
  EXPECT_EQ(reset.count(), 0);

  banner.setTask(task(ImportTaskStatus::Running, {"other.pdf"}, 1));  // another task
  EXPECT_EQ(reset.count(), 1);
  EXPECT_EQ(banner.completedFileNames(), QStringList({u"other.pdf"_s}));
}

// A file that did not become a document has a row of its own, marked failed with its reason,
// in the order the task took its files: failures before the task held the file first, then
// each position as imported or failed. New outcomes append rows.
TEST(ImportProgressBannerViewModelTest, ListsFailedFilesWithTheirReasonsInTheOrderTheyWereTaken) {
  Banner banner;
  QAbstractItemModelTester tester(banner.completedFiles(),
                                  QAbstractItemModelTester::FailureReportingMode::Fatal);
  ImportTask running = task(ImportTaskStatus::Running, {"a.txt", "c.txt"}, 6, "d.pdf");
  running.failedFiles = {{-1, "private", "could not be listed: Permission denied"},
                         {1, "b.docx", "damaged document (error text)"}};
  banner.setTask(running);
  using Row = ImportedFilesModel::Row;
  EXPECT_EQ(banner.completedFiles()->rows(),
            (QList<Row>{{u"private"_s, true, u"could not be listed: Permission denied"_s},
                        {u"a.txt"_s, false, {}},
                        {u"b.docx"_s, true, u"damaged document (error text)"_s},
                        {u"c.txt"_s, false, {}}}));
  EXPECT_EQ(banner.completedFiles()->index(2).data(ImportedFilesModel::FailedRole), true);
  EXPECT_EQ(banner.completedFiles()->index(2).data(ImportedFilesModel::ReasonRole),
            u"damaged document (error text)"_s);
  EXPECT_EQ(banner.completedFileNames(), QStringList({u"a.txt"_s, u"c.txt"_s}));
  EXPECT_EQ(banner.countText(), u"4 / 6 files"_s);  // every file taken, failed ones too

  QSignalSpy inserted(banner.completedFiles(), &QAbstractItemModel::rowsInserted);
  running.failedFiles.push_back({3, "d.pdf", "no text found"});
  banner.setTask(running);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(banner.completedFiles()->rows().back(), (Row{u"d.pdf"_s, true, u"no text found"_s}));

  // The queue's failed save is told under the task's own error, and goes with it.
  running.errorMessage = "note2.txt could not be stored: No space left on device";
  banner.setTask(running);
  banner.setSaveError("Failed to save import tasks: No space left on device");
  EXPECT_EQ(banner.errorText(),
            u"note2.txt could not be stored: No space left on device\n"
            u"Failed to save import tasks: No space left on device"_s);
  banner.setSaveError(std::nullopt);
  EXPECT_EQ(banner.errorText(), u"note2.txt could not be stored: No space left on device"_s);

  // On a full disk the run could not write the queue before its first file: its error is the
  // queue's save error, which showed twice. It shows once.
  const std::string unsaved =
      "The list of imports could not be saved: There is no space left on the disk that holds /data. Free "
      "some space on it, then try again.";
  running.errorMessage = unsaved;
  banner.setTask(running);
  banner.setSaveError(unsaved);
  EXPECT_EQ(banner.errorText(), QString::fromStdString(unsaved));
}

}  // namespace
}  // namespace mindloom
