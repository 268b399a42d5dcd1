#include "platform/files/FileBookmark.h"

#include <gmock/gmock.h>

#include <fstream>
#include <functional>
#include <string>

#include "platform/files/FileError.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::platform::files {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::vector<std::byte> bytesOf(std::string_view text) {
  std::vector<std::byte> bytes;
  for (const char c : text) bytes.push_back(static_cast<std::byte>(c));
  return bytes;
}

TEST(FileBookmarkTest, RoundTripsThroughItsStoredFormKeepingPathBytes) {
  mindloom::testing::TemporaryFolder folder;
  // A Latin-1 name: not UTF-8, still a valid Linux file name that must come back unchanged.
  const fs::path file = folder / "caf\xe9 notes.txt";
  writeText(file, "hello");
  const FileBookmark bookmark = FileBookmark::create(file);
  EXPECT_EQ(bookmark.path, file);
  EXPECT_EQ(bookmark.size, 5u);

  const std::vector<std::byte> stored = bookmark.encode();
  ASSERT_GE(stored.size(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.data()), 4), "MLBM");
  EXPECT_EQ(std::to_integer<int>(stored[4]), 1);
  EXPECT_EQ(FileBookmark::decode(stored), bookmark);
}

TEST(FileBookmarkTest, RefusesBytesThatAreNoBookmark) {
  mindloom::testing::TemporaryFolder folder;
  writeText(folder / "a.txt", "a");
  const std::vector<std::byte> good = FileBookmark::create(folder / "a.txt").encode();
  const auto withByte = [&](std::size_t index, char value) {
    auto bytes = good;
    bytes[index] = static_cast<std::byte>(value);
    return bytes;
  };
  auto relative = std::vector<std::byte>(good.begin(), good.begin() + 37);
  for (const std::byte b : bytesOf("a.txt")) relative.push_back(b);
  auto withNul = good;
  withNul.push_back(std::byte{0});

  const struct {
    const char* name;
    std::vector<std::byte> bytes;
  } cases[] = {
      {"empty", {}},
      {"shorter than the header", std::vector<std::byte>(good.begin(), good.begin() + 20)},
      {"no path", std::vector<std::byte>(good.begin(), good.begin() + 37)},
      {"wrong magic", withByte(0, 'X')},
      {"unknown version", withByte(4, 2)},
      {"relative path", relative},
      {"NUL in the path", withNul},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(FileBookmark::decode(c.bytes), FileError);
  }
}

TEST(FileBookmarkTest, ResolvesOnlyARegularFileStillAtItsPath) {
  mindloom::testing::TemporaryFolder folder;
  writeText(folder / "other.txt", "elsewhere");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool resolves;
    bool stale;
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, true, false},
      {"grown", [](const fs::path& file) { writeText(file, "hello, world"); }, true, true},
      {"replaced by another file",
       [](const fs::path& file) {
         // Written beside it first, so its inode cannot be the old one's, then renamed over it.
         fs::path replacement = file;
         replacement += ".new";
         writeText(replacement, "hello");
         fs::rename(replacement, file);
       },
       true, true},
      {"removed", [](const fs::path& file) { fs::remove(file); }, false, false},
      {"replaced by a folder",
       [](const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       },
       false, false},
      {"replaced by a symbolic link",
       [&](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(folder / "other.txt", file);
       },
       false, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder / ("file" + std::to_string(++round) + ".txt");
    writeText(file, "hello");
    const FileBookmark bookmark = FileBookmark::decode(FileBookmark::create(file).encode());
    c.change(file);
    if (!c.resolves) {
      EXPECT_THROW(bookmark.resolve(), FileError);
      continue;
    }
    const auto resolution = bookmark.resolve();
    EXPECT_EQ(resolution.path, file);
    EXPECT_EQ(resolution.isStale, c.stale);
  }
}

TEST(FileBookmarkTest, CreatesNoBookmarkForWhatIsNoRegularFile) {
  mindloom::testing::TemporaryFolder folder;
  writeText(folder / "target.txt", "x");
  fs::create_symlink(folder / "target.txt", folder / "link.txt");
  fs::create_directory(folder / "sub");
  for (const char* name : {"link.txt", "sub", "missing.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(FileBookmark::create(folder / name), FileError);
  }
}

}  // namespace
}  // namespace mindloom::platform::files
