#include "platform/files/AtomicFile.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <vector>

#include "platform/files/FileError.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::platform::files {
namespace {

std::string readAll(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::stringstream buffer;
  buffer << stream.rdbuf();
  return buffer.str();
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

std::size_t entryCount(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

TEST(AtomicFileTest, WritesAPrivateFileAndReplacesItWhole) {
  mindloom::testing::TemporaryFolder folder;
  const auto file = folder / "registry.json";
  writeFileAtomically(file, "[1,2,3]");
  EXPECT_EQ(readAll(file), "[1,2,3]");
  EXPECT_EQ(modeOf(file), 0600u);
  writeFileAtomically(file, "[]");
  EXPECT_EQ(readAll(file), "[]");
  EXPECT_EQ(entryCount(folder.path()), 1u);  // no temporary file left behind
}

TEST(AtomicFileTest, AFailedRenameLeavesTheOldFileUnchanged) {
  mindloom::testing::TemporaryFolder folder;
  const auto file = folder / "registry.json";
  writeFileAtomically(file, "old");
  setRenameFunctionForTesting([](const char*, const char*) {
    errno = ENOSPC;
    return -1;
  });
  EXPECT_THROW(writeFileAtomically(file, "new"), FileError);
  setRenameFunctionForTesting({});
  EXPECT_EQ(readAll(file), "old");
  EXPECT_EQ(entryCount(folder.path()), 1u);
}

// Pieces are written as they come; a stop requested during the write ends it at the next piece
// and leaves whatever the file held before, with no temporary file.
TEST(AtomicFileTest, APiecewiseWriteStopsBetweenPiecesAndLeavesTheOldFile) {
  const std::vector<std::string> pieces = {"[1,", "2,", "3]"};
  const auto produce = [&pieces](const PieceWriter& write) {
    for (const std::string& piece : pieces) write(piece);
  };
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "replacing a file" : "a new file");
    mindloom::testing::TemporaryFolder folder;
    const auto file = folder / "registry.json";
    if (existed) writeFileAtomically(file, "old");

    std::stop_source stop;
    int piecesWritten = 0;
    setPieceWrittenFunctionForTesting([&] {
      ++piecesWritten;
      stop.request_stop();
    });
    EXPECT_FALSE(writeFileAtomically(file, produce, stop.get_token()));
    setPieceWrittenFunctionForTesting({});
    EXPECT_EQ(piecesWritten, 1);
    EXPECT_EQ(std::filesystem::exists(file), existed);
    EXPECT_EQ(existed ? readAll(file) : "old", "old");
    EXPECT_EQ(entryCount(folder.path()), existed ? 1u : 0u);

    EXPECT_TRUE(writeFileAtomically(file, produce, std::stop_source().get_token()));
    EXPECT_EQ(readAll(file), "[1,2,3]");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(entryCount(folder.path()), 1u);
  }
}

TEST(AtomicFileTest, AFailingPieceLeavesTheOldFileUnchanged) {
  mindloom::testing::TemporaryFolder folder;
  const auto file = folder / "registry.json";
  writeFileAtomically(file, "old");
  EXPECT_THROW(writeFileAtomically(file,
                                   [](const PieceWriter& write) {
                                     write("new");
                                     throw std::runtime_error("cannot encode");
                                   },
                                   {}),
               std::runtime_error);
  EXPECT_EQ(readAll(file), "old");
  EXPECT_EQ(entryCount(folder.path()), 1u);
}

TEST(AtomicFileTest, MissingFolderIsAnError) {
  mindloom::testing::TemporaryFolder folder;
  EXPECT_THROW(writeFileAtomically(folder / "absent" / "file.json", "x"), FileError);
}

TEST(AtomicFileTest, MoveAsideKeepsEveryUnreadableFile) {
  mindloom::testing::TemporaryFolder folder;
  const auto file = folder / "registry.json";
  writeFileAtomically(file, "first");
  const auto firstAside = moveAside(file);
  writeFileAtomically(file, "second");
  const auto secondAside = moveAside(file);
  EXPECT_NE(firstAside, secondAside);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_THAT(firstAside.filename().string(), ::testing::StartsWith("registry.json.unreadable-"));
  EXPECT_EQ(readAll(firstAside), "first");
  EXPECT_EQ(readAll(secondAside), "second");
}

TEST(AtomicFileTest, CreatesPrivateFolders) {
  mindloom::testing::TemporaryFolder folder;
  const auto nested = folder / "a" / "b";
  createPrivateFolders(nested);
  createPrivateFolders(nested);  // existing folders are fine
  EXPECT_EQ(modeOf(folder / "a"), 0700u);
  EXPECT_EQ(modeOf(nested), 0700u);
  writeFileAtomically(folder / "plain", "x");
  EXPECT_THROW(createPrivateFolders(folder / "plain"), FileError);
}

}  // namespace
}  // namespace mindloom::platform::files
