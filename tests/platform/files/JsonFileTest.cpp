#include "platform/files/JsonFile.h"

#include <gmock/gmock.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "platform/files/AtomicFile.h"
#include "platform/files/FileError.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::platform::files {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using mindloom::testing::TemporaryFolder;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

std::string readAll(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

std::vector<fs::path> setAside(const fs::path& file) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    if (entry.path().filename().string().starts_with(file.filename().string() + ".unreadable-"))
      found.push_back(entry.path());
  return found;
}

// A logger of its own, so that a test reads exactly what the file logged.
class RecordingLogger {
 public:
  RecordingLogger() : m_logger("json-file-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(m_lines)) {
    m_logger.set_pattern("%l %v");
  }
  spdlog::logger& logger() { return m_logger; }
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream stream(m_lines.str());
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
  }

 private:
  std::ostringstream m_lines;
  spdlog::logger m_logger;
};

int decodedNumber(const Json& json) {
  if (!json.is_object() || !json.contains("n") || !json["n"].is_number_integer())
    throw std::runtime_error("no number n");
  return json["n"].get<int>();
}

TEST(JsonFileTest, WritesAPrivateFileInANewFolderAndReadsItBack) {
  TemporaryFolder folder;
  RecordingLogger log;
  JsonFile file(folder / "state" / "record.json", "test record", log.logger());

  EXPECT_EQ(file.read(decodedNumber), std::nullopt);  // absent: nothing to read, nothing to say
  file.write(Json{{"n", 7}});

  EXPECT_EQ(readAll(file.path()), R"({"n":7})");
  EXPECT_EQ(modeOf(file.path()), 0600u);
  EXPECT_EQ(modeOf(folder / "state"), 0700u);
  EXPECT_EQ(file.read(decodedNumber), 7);
  EXPECT_THAT(log.lines(), IsEmpty());

  // A hub's header, say, need not be UTF-8; the save still happens.
  file.write(Json{{"etag", "\"a\xFF\""}});
  EXPECT_EQ(readAll(file.path()), "{\"etag\":\"\\\"a\xEF\xBF\xBD\\\"\"}");
}

TEST(JsonFileTest, AnUnreadableFileIsLoggedAndMovedAsideBeforeItIsSavedOver) {
  constexpr std::uintmax_t kCap = 64;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    const char* reason;
  } cases[] = {
      {"not JSON", [](const fs::path& f) { writeFileAtomically(f, R"({"n":)"); }, "parse error"},
      {"refused by the decoding", [](const fs::path& f) { writeFileAtomically(f, R"({"n":"7"})"); },
       "no number n"},
      {"larger than the cap",
       [](const fs::path& f) {
         writeFileAtomically(f, R"({"n":1,"pad":")" + std::string(kCap, ' ') + "\"}");
       },
       "larger than 64 bytes"},
      // Opening a FIFO for reading would wait for a writer that never comes.
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    RecordingLogger log;
    JsonFile file(folder / "record.json", "test record", log.logger(), kCap);
    c.arrange(file.path());
    const bool regular = fs::is_regular_file(file.path());
    const std::string contents = regular ? readAll(file.path()) : "";

    EXPECT_EQ(file.read(decodedNumber), std::nullopt);

    const auto aside = setAside(file.path());
    ASSERT_THAT(aside, SizeIs(1));
    if (regular) {
      EXPECT_EQ(readAll(aside[0]), contents);
    }
    const auto lines = log.lines();
    ASSERT_THAT(lines, SizeIs(2));
    EXPECT_THAT(lines[0], StartsWith("error Failed to load test record: "));
    EXPECT_THAT(lines[0], HasSubstr(c.reason));
    EXPECT_EQ(lines[1], "error Moved the unreadable test record to " + aside[0].string());

    file.write(Json{{"n", 8}});
    EXPECT_EQ(file.read(decodedNumber), 8);
  }
}

TEST(JsonFileTest, AnUnreadableFileThatCannotBeMovedAsideIsNeverSavedOver) {
  TemporaryFolder folder;
  RecordingLogger log;
  JsonFile file(folder / "record.json", "test record", log.logger());
  writeFileAtomically(file.path(), "[damaged");
  setRenameFunctionForTesting([](const char*, const char*) {
    errno = EBUSY;
    return -1;
  });
  EXPECT_EQ(file.read(decodedNumber), std::nullopt);
  setRenameFunctionForTesting({});

  EXPECT_THROW(file.write(Json{{"n", 1}}), FileError);
  EXPECT_EQ(readAll(file.path()), "[damaged");
  EXPECT_THAT(setAside(file.path()), IsEmpty());
  EXPECT_THAT(
      log.lines().back(),
      StartsWith("error Cannot move the unreadable test record aside, so it will not be saved over: "));

  // Once a read moves it aside, saving works again.
  EXPECT_EQ(file.read(decodedNumber), std::nullopt);
  file.write(Json{{"n", 2}});
  EXPECT_EQ(file.read(decodedNumber), 2);
}

// An owner that could use only part of what it read sets the file aside whole, so that saving
// that part keeps the rest; while the file cannot be moved, nothing is saved over it.
TEST(JsonFileTest, AFileSetAsideByItsOwnerKeepsItsBytesAndIsNotSavedOverWhileItCannotMove) {
  TemporaryFolder folder;
  RecordingLogger log;
  JsonFile file(folder / "record.json", "test record", log.logger());
  writeFileAtomically(file.path(), R"({"n":3,"damaged":true})");
  ASSERT_EQ(file.read(decodedNumber), 3);

  setRenameFunctionForTesting([](const char*, const char*) {
    errno = EBUSY;
    return -1;
  });
  file.setAside();
  setRenameFunctionForTesting({});
  EXPECT_EQ(file.movedAside(), std::nullopt);
  EXPECT_THROW(file.write(Json{{"n", 3}}), FileError);
  EXPECT_EQ(readAll(file.path()), R"({"n":3,"damaged":true})");
  EXPECT_THAT(
      log.lines().back(),
      StartsWith("error Cannot move the unreadable test record aside, so it will not be saved over: "));

  file.setAside();
  const auto aside = setAside(file.path());
  ASSERT_THAT(aside, SizeIs(1));
  EXPECT_EQ(file.movedAside(), aside[0]);
  EXPECT_EQ(readAll(aside[0]), R"({"n":3,"damaged":true})");
  EXPECT_EQ(log.lines().back(), "error Moved the unreadable test record to " + aside[0].string());
  file.write(Json{{"n", 3}});
  EXPECT_EQ(file.read(decodedNumber), 3);
}

}  // namespace
}  // namespace mindloom::platform::files
