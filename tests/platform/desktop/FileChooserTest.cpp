// The in-window chooser's rules: what Open takes after the moves a user makes (a double-click
// into a folder, a selection, going up), what it names below the list, and what it says when it
// takes nothing.
#include "platform/desktop/FileChooser.h"

#include <gmock/gmock.h>

#include <QSignalSpy>
#include <fstream>
#include <functional>

#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::platform::desktop {
namespace {

namespace fs = std::filesystem;
using namespace Qt::Literals::StringLiterals;

// Turns a path into the file URL the chooser takes and reports, so expected and actual URLs
// compare as equals.
QUrl url(const fs::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

// Documents/ holding report.pdf, Notes/ and Licences/ (a.txt, b.pdf).
class FileChooserTest : public ::testing::Test {
 protected:
  // Creating Licences also creates Documents above it. Each file gets a few bytes, so it exists as
  // a regular file.
  FileChooserTest() {
    fs::create_directories(m_licences);
    fs::create_directories(m_notes);
    std::ofstream(m_documents / "report.pdf") << "%PDF";
    std::ofstream(m_licences / "a.txt") << "text";
    std::ofstream(m_licences / "b.pdf") << "%PDF";
  }

  // m_root must be declared first, because the path members below are initialised from it in
  // declaration order.
  testing::TemporaryFolder m_root;
  const fs::path m_documents = m_root / "Documents";
  const fs::path m_licences = m_documents / "Licences";
  const fs::path m_notes = m_documents / "Notes";
};

TEST_F(FileChooserTest, OpenTakesWhatTheChooserShows) {
  // moves act on a chooser already showing Documents. shownAfter is checked against both the
  // folder shown after Open and the second argument of chosen.
  struct Case {
    const char* name;
    bool choosesFolders;
    std::function<void(FileChooser&)> moves;  // from Documents shown, nothing selected
    std::optional<fs::path> chosen;           // none when Open takes nothing
    fs::path shownAfter;
    QString choiceText;  // before Open
    QString message;     // after Open
  };
  // In folder mode, a selection in the shown folder wins, but entering a folder drops it and the
  // shown folder is taken. In file mode, only a selected file is taken, and a selected folder
  // makes Open enter it instead.
  const Case cases[] = {
      {"a folder double-clicked into, nothing selected: that folder",
       true,
       [&](FileChooser& chooser) { chooser.activate(url(m_licences)); },
       m_licences,
       m_licences,
       u"Folder: Licences"_s,
       {}},
      {"a folder selected in the one shown: the one selected",
       true,
       [&](FileChooser& chooser) { chooser.select(url(m_notes)); },
       m_notes,
       m_documents,
       u"Folder: Notes"_s,
       {}},
      {"a folder selected, then another double-clicked into: the one shown",
       true,
       [&](FileChooser& chooser) {
         chooser.select(url(m_notes));
         // Entering Licences replaces the listing, so the earlier Notes selection no longer
         // counts.
         chooser.activate(url(m_licences));
       },
       m_licences,
       m_licences,
       u"Folder: Licences"_s,
       {}},
      {"a folder selected, then up and into another: the one shown",
       true,
       [&](FileChooser& chooser) {
         // goUp returns to Documents, and the choice then follows the last folder entered, Notes.
         chooser.activate(url(m_licences));
         chooser.goUp();
         chooser.activate(url(m_notes));
       },
       m_notes,
       m_notes,
       u"Folder: Notes"_s,
       {}},
      {"a folder double-clicked into, then a click on the listing before it is read again: that "
       "folder",
       true,
       [&](FileChooser& chooser) {
         chooser.activate(url(m_licences));
         // Notes is not in the Licences listing now shown, and the expected choice stays Licences,
         // so this late selection is disregarded.
         chooser.select(url(m_notes));
       },
       m_licences,
       m_licences,
       u"Folder: Licences"_s,
       {}},
      {"shown again after a selection: nothing selected, the folder shown",
       true,
       [&](FileChooser& chooser) {
         chooser.select(url(m_notes));
         // Setting the same folder again still clears the selection.
         chooser.setFolder(url(m_documents));
       },
       m_documents,
       m_documents,
       u"Folder: Documents"_s,
       {}},
      {"a file selected: that file",
       false,
       [&](FileChooser& chooser) { chooser.select(url(m_documents / "report.pdf")); },
       m_documents / "report.pdf",
       m_documents,
       u"File: report.pdf"_s,
       {}},
      {"a file selected after a double-click into its folder: that file",
       false,
       [&](FileChooser& chooser) {
         chooser.activate(url(m_licences));
         chooser.select(url(m_licences / "b.pdf"));
       },
       m_licences / "b.pdf",
       m_licences,
       u"File: b.pdf"_s,
       {}},
      {"a file selected, then a double-click into a folder: nothing, and why",
       false,
       [&](FileChooser& chooser) {
         chooser.select(url(m_documents / "report.pdf"));
         // Entering Licences drops the report.pdf selection. Open then has no file, so it sets
         // kNothingSelectedText instead of emitting chosen.
         chooser.activate(url(m_licences));
       },
       std::nullopt,
       m_licences,
       {},
       QString::fromUtf8(FileChooser::kNothingSelectedText)},
      {"a folder selected: Open shows it and takes nothing",
       false,
       [&](FileChooser& chooser) { chooser.select(url(m_licences)); },
       std::nullopt,
       m_licences,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh chooser, and the spy attaches after setFolder, so it counts only
    // signals from the moves and from Open.
    FileChooser chooser;
    chooser.setChoosesFolders(c.choosesFolders);
    chooser.setFolder(url(m_documents));
    QSignalSpy chosen(&chooser, &FileChooser::chosen);
    c.moves(chooser);
    // choiceText is read before Open, because Open can change the folder shown.
    EXPECT_EQ(chooser.choiceText(), c.choiceText);

    chooser.open();
    if (c.chosen) {
      ASSERT_EQ(chosen.count(), 1);
      // chosen carries the chosen URL first and the folder shown second.
      EXPECT_EQ(chosen.front().at(0).toUrl(), url(*c.chosen));
      EXPECT_EQ(chosen.front().at(1).toUrl(), url(c.shownAfter));
    } else {
      EXPECT_EQ(chosen.count(), 0);
    }
    EXPECT_EQ(chooser.folder(), url(c.shownAfter));
    EXPECT_EQ(chooser.message(), c.message);
  }
}

// A double-click on a file takes it at once; a selection after a refused Open clears the
// reason, and the arrows' and clicks' selection is what the choice names.
TEST_F(FileChooserTest, ADoubleClickedFileIsTakenAndASelectionClearsTheReason) {
  FileChooser chooser;
  chooser.setFolder(url(m_licences));
  QSignalSpy chosen(&chooser, &FileChooser::chosen);
  // With nothing selected, Open refuses and sets the reason.
  chooser.open();
  EXPECT_EQ(chooser.message(), QString::fromUtf8(FileChooser::kNothingSelectedText));
  // A selection clears the reason at once, with no further Open.
  chooser.select(url(m_licences / "a.txt"));
  EXPECT_TRUE(chooser.message().isEmpty());
  EXPECT_EQ(chooser.choiceText(), u"File: a.txt"_s);

  // Double-clicking a file emits chosen directly, without an Open.
  chooser.activate(url(m_licences / "b.pdf"));
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen.front().at(0).toUrl(), url(m_licences / "b.pdf"));
}

TEST_F(FileChooserTest, GoesUpToTheRootAndListsTheFiltersPatterns) {
  FileChooser chooser;
  chooser.setFolder(url(m_licences));
  EXPECT_EQ(chooser.folderPath(), QString::fromStdString(m_licences.string()));
  chooser.goUp();
  EXPECT_EQ(chooser.folder(), url(m_documents));
  while (chooser.canGoUp()) chooser.goUp();
  EXPECT_EQ(chooser.folder(), QUrl(u"file:///"_s));
  chooser.setChoosesFolders(true);
  // With folders chosen and nothing selected, the shown folder names the choice, here the root.
  EXPECT_EQ(chooser.choiceText(), u"Folder: /"_s);

  // A named filter gives the patterns inside its parentheses, and a bare filter gives its own.
  // Both are split at spaces, and their order is kept.
  chooser.setNameFilters({u"Documents (*.pdf *.txt)"_s, u"*.md *.rtf"_s});
  EXPECT_EQ(chooser.fileNamePatterns(), (QStringList{u"*.pdf"_s, u"*.txt"_s, u"*.md"_s, u"*.rtf"_s}));
}

}  // namespace
}  // namespace mindloom::platform::desktop
