/*
 * Tests listFolder, which walks a folder depth first and returns its visible regular files with
 * the entries it could not list, each with a reason. Links, hidden entries and special files are
 * skipped. A root that is missing or cannot be opened is reported as its own unlisted entry rather
 * than raising an error.
 */
#include "ingest/FolderListing.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "tests/fixtures/PermissionChecks.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Each test gets a fresh temporary folder.
class FolderListingTest : public ::testing::Test {
 protected:
  // Creates any parent folders first, so a nested relative name can be written in one call.
  void write(const fs::path& name, const std::string& text) {
    fs::create_directories((m_folder / name).parent_path());
    std::ofstream(m_folder / name) << text;
  }

  testing::TemporaryFolder m_folder;
};

TEST_F(FolderListingTest, CollectsTheVisibleRegularFilesOfAFolder) {
  testing::TemporaryFolder outside;
  std::ofstream(outside / "secret.txt") << "outside the folder";
  const fs::path root = m_folder / "import";
  write("import/top.txt", "top");
  write("import/.hidden.txt", "hidden file");
  write("import/.hidden/inside.txt", "in a hidden folder");
  write("import/visible/one.md", "one");
  write("import/visible/deeper/two.pdf", "two");
  fs::create_symlink(outside / "secret.txt", root / "link-to-outside.txt");
  // A folder link back to the root: following links would make the walk endless, so the listing
  // must not follow them.
  fs::create_directory_symlink(root, root / "visible" / "loop");
  fs::create_directory_symlink(outside.path(), root / "link-to-folder");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  const std::vector<fs::path> files = listFolder(root).files;
  EXPECT_THAT(files, UnorderedElementsAre(root / "top.txt", root / "visible" / "one.md",
                                          root / "visible" / "deeper" / "two.pdf"));
  // Depth first: a folder's files come together, each subfolder's right where it is listed.
  const auto one = std::find(files.begin(), files.end(), root / "visible" / "one.md");
  const auto two = std::find(files.begin(), files.end(), root / "visible" / "deeper" / "two.pdf");
  const auto top = std::find(files.begin(), files.end(), root / "top.txt");
  // The two files under visible must be neighbours, with top.txt on one side of the pair, never
  // between them.
  EXPECT_EQ(std::abs(one - two), 1);
  EXPECT_TRUE(top < std::min(one, two) || top > std::max(one, two));

  // A missing root and a root that is a plain file both give no files.
  EXPECT_THAT(listFolder(m_folder / "missing").files, IsEmpty());
  EXPECT_THAT(listFolder(root / "top.txt").files, IsEmpty());
}

// A subfolder that cannot be listed is no reason to give up the rest of the folder: it is
// reported, with why, and the walk goes on past it.
TEST_F(FolderListingTest, ASubfolderThatCannotBeListedIsReportedAndTheWalkGoesOn) {
  testing::ScopedPermissionChecks permissionChecks;
  const fs::path root = m_folder / "shared";
  write("shared/a.txt", "a");
  write("shared/locked/secret.txt", "secret");
  write("shared/open/b.txt", "b");
  write("shared/z.txt", "z");
  // Taking every permission away makes locked unlistable. It is given back right after the
  // listing, before any check, so the temporary folder can be cleaned up.
  fs::permissions(root / "locked", fs::perms::none);
  const FolderContents contents = listFolder(root);
  fs::permissions(root / "locked", fs::perms::owner_all);
  EXPECT_THAT(contents.files, UnorderedElementsAre(root / "a.txt", root / "open" / "b.txt", root / "z.txt"));
  // The entry carries the path and the system's reason after "could not be listed: ", and the walk
  // still collects the other entries of the folder.
  EXPECT_THAT(contents.unlisted, ElementsAre(FolderContents::UnlistedEntry{
                                     root / "locked", "could not be listed: Permission denied"}));
}

TEST_F(FolderListingTest, AFolderOfHiddenEntriesAndOneVisibleSubfolderGivesItsTwoFiles) {
  const fs::path root = m_folder / "documents";
  write("documents/.DS_Store", "hidden file");
  write("documents/.git/config", "in a hidden folder");
  write("documents/.git/objects/pack", "deeper in a hidden folder");
  write("documents/notes/a.txt", "a");
  write("documents/notes/b.txt", "b");
  EXPECT_THAT(listFolder(root).files,
              UnorderedElementsAre(root / "notes" / "a.txt", root / "notes" / "b.txt"));
}

// A folder that cannot be listed at all says why, as its own entry, where it gave nothing.
TEST_F(FolderListingTest, AFolderThatCannotBeListedIsItsOwnUnlistedEntry) {
  // The root itself cannot be opened here, so no files come back and the root is the only unlisted
  // entry. A missing root is reported the same way, with its own reason.
  testing::ScopedPermissionChecks permissionChecks;
  write("locked/secret.txt", "secret");
  fs::permissions(m_folder / "locked", fs::perms::none);
  const FolderContents locked = listFolder(m_folder / "locked");
  fs::permissions(m_folder / "locked", fs::perms::owner_all);
  EXPECT_THAT(locked.files, IsEmpty());
  EXPECT_THAT(locked.unlisted, ElementsAre(FolderContents::UnlistedEntry{
                                   m_folder / "locked", "could not be listed: Permission denied"}));
  EXPECT_THAT(listFolder(m_folder / "missing").unlisted,
              ElementsAre(FolderContents::UnlistedEntry{m_folder / "missing",
                                                        "could not be listed: No such file or directory"}));
}

}  // namespace
}  // namespace mindloom
