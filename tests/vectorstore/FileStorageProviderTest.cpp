#include "vectorstore/FileStorageProvider.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "vectorstore/SemblantError.h"

namespace semblant {
namespace {

namespace fs = std::filesystem;
using mindloom::testing::LogCapture;
using mindloom::testing::TemporaryFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr const char* kLogger = "rev.arozazoravu/FileStorageProvider";

std::string readAll(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::stringstream buffer;
  buffer << stream.rdbuf();
  return buffer.str();
}

void writeAll(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

SemblantDocument sample(const std::string& text = "apple") {
  return SemblantDocument(std::nullopt, text, {0.6f, 0.8f});
}

std::vector<std::string> texts(const std::vector<SemblantDocument>& documents) {
  std::vector<std::string> out;
  for (const auto& d : documents) out.push_back(d.text);
  return out;
}

TEST(FileStorageProviderTest, WritesOnePrettyPrintedPrivateFilePerDocument) {
  TemporaryFolder root;
  FileStorageProvider provider(root / "stores" / "kb_1");
  EXPECT_EQ(modeOf(root / "stores"), 0700u);
  EXPECT_EQ(modeOf(root / "stores" / "kb_1"), 0700u);
  const auto id = *Uuid::fromString("0f8fad5b-d9cb-469f-a165-70867728950e");
  const Timestamp created =
      std::chrono::sys_days(std::chrono::year(2001) / 1 / 1) + std::chrono::milliseconds(1250);
  provider.saveDocument(SemblantDocument(id, "Line one\nline \"two\"", {0.6f, -0.8f, 0.0f}, created));

  const fs::path file = root / "stores" / "kb_1" / "0F8FAD5B-D9CB-469F-A165-70867728950E.json";
  EXPECT_EQ(readAll(file),
            "{\n"
            "  \"id\": \"0F8FAD5B-D9CB-469F-A165-70867728950E\",\n"
            "  \"text\": \"Line one\\nline \\\"two\\\"\",\n"
            "  \"embedding\": [\n"
            "    0.6,\n"
            "    -0.8,\n"
            "    0.0\n"
            "  ],\n"
            "  \"createdAt\": 1.25\n"
            "}");
  EXPECT_EQ(modeOf(file), 0600u);
  FileStorageProvider reopened(root / "stores" / "kb_1");
  EXPECT_THAT(reopened.loadDocuments(),
              ElementsAre(SemblantDocument(id, "Line one\nline \"two\"", {0.6f, -0.8f, 0.0f}, created)));
}

TEST(FileStorageProviderTest, NewFilesAreNeverReadableByOthersEvenWithAPermissiveUmask) {
  TemporaryFolder root;
  const mode_t previous = ::umask(0);
  FileStorageProvider provider(root / "store");
  const auto single = sample("one");
  const std::vector<SemblantDocument> batch = {sample("two"), sample("three")};
  provider.saveDocument(single);
  provider.saveDocuments(batch);
  ::umask(previous);
  EXPECT_EQ(modeOf(root / "store"), 0700u);
  for (const auto& d : {single, batch[0], batch[1]}) EXPECT_EQ(modeOf(provider.documentPath(d.id)), 0600u);
}

TEST(FileStorageProviderTest, ScansJsonFilesOfAnyCaseAndNothingElse) {
  TemporaryFolder root;
  FileStorageProvider writer(root / "store", false);
  const auto a = sample("a"), b = sample("b"), c = sample("c");
  writer.saveDocument(a);
  writer.saveDocument(b);
  writer.saveDocument(c);
  const fs::path folder = root / "store";
  fs::rename(writer.documentPath(b.id), folder / "B.JSON");
  fs::rename(writer.documentPath(c.id), folder / ".hidden.Json");
  writeAll(folder / "notes.txt", "not a document");
  fs::create_directory(folder / "nested");
  fs::copy_file(writer.documentPath(a.id), folder / "nested" / "copy.json");

  FileStorageProvider provider(folder);
  EXPECT_THAT(texts(provider.loadDocuments()), UnorderedElementsAre("a", "b", "c"));
}

TEST(FileStorageProviderTest, OneBadFileFailsTheWholeScan) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* reason;
  } cases[] = {
      {"malformed", [](const fs::path& f) { writeAll(f, "{\"id\": "); }, "parse error"},
      {"missing createdAt",
       [](const fs::path& f) {
         writeAll(f, R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","text":"t","embedding":[]})");
       },
       "createdAt"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "not a regular file"},
      {"a pipe", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, "not a regular file"},
      {"a link", [](const fs::path& f) { fs::create_symlink("/etc/hostname", f); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder root;
    FileStorageProvider provider(root / "store");
    for (int i = 0; i < 5; ++i) provider.saveDocumentToStorage(sample());
    const fs::path bad = root / "store" / "bad.json";
    c.damage(bad);
    LogCapture log;
    try {
      provider.loadDocuments();
      ADD_FAILURE() << "the scan succeeded";
    } catch (const SemblantError& error) {
      EXPECT_EQ(error.kind(), SemblantError::Kind::LoadFailed);
      EXPECT_THAT(error.what(),
                  StartsWith("Failed to load data: Failed to load 1 document(s). First error at " +
                             bad.string() + ": "));
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
    const auto lines = log.messages(kLogger, spdlog::level::err);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("Failed to load document at " + bad.string() + ": "));
    fs::remove(bad);
    EXPECT_EQ(provider.loadDocuments().size(), 5u);  // the failed scan cached nothing
  }
}

TEST(FileStorageProviderTest, CacheServesLoadsAndFollowsOwnChanges) {
  TemporaryFolder root;
  FileStorageProvider provider(root / "store");
  EXPECT_THAT(provider.loadDocuments(), IsEmpty());
  const auto a = sample("a");
  provider.saveDocument(a);
  EXPECT_THAT(texts(provider.loadDocuments()), ElementsAre("a"));

  const auto outsider = sample("written by someone else");
  FileStorageProvider(root / "store", false).saveDocument(outsider);
  EXPECT_EQ(provider.getTotalDocumentCount(), 1);  // the cache serves
  EXPECT_EQ(provider.loadDocumentsFromStorage().size(), 2u);

  provider.deleteDocumentFromStorage(a.id);  // bypasses the cache
  EXPECT_THAT(texts(provider.loadDocuments()), ElementsAre("a"));
  EXPECT_THROW(provider.deleteDocument(a.id), fs::filesystem_error);  // its file is gone
  EXPECT_THAT(texts(provider.loadDocuments()), ElementsAre("a"));
}

TEST(FileStorageProviderTest, WithoutCacheEveryLoadScans) {
  TemporaryFolder root;
  FileStorageProvider provider(root / "store", false);
  provider.saveDocument(sample("a"));
  FileStorageProvider(root / "store", false).saveDocument(sample("b"));
  EXPECT_EQ(provider.getTotalDocumentCount(), 2);
}

// Regression: with the cache still empty, a save started a cache holding only the new
// document, and every later load then hid the documents already on disk.
TEST(FileStorageProviderTest, SavesBeforeTheFirstScanDoNotHideStoredDocuments) {
  TemporaryFolder root;
  FileStorageProvider(root / "store").saveDocuments({sample("old 1"), sample("old 2")});
  FileStorageProvider reopened(root / "store");
  reopened.saveDocument(sample("new"));
  reopened.saveDocuments({sample("newer")});
  EXPECT_THAT(texts(reopened.loadDocuments()), UnorderedElementsAre("old 1", "old 2", "new", "newer"));
}

// Regression: a scan that started before a save finished after it and replaced the cache with
// what it had read, so the saved document vanished from every later load.
TEST(FileStorageProviderTest, AScanRacingASaveNeverLeavesTheSaveOutOfTheCache) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TemporaryFolder root;
    std::vector<SemblantDocument> existing;
    for (int i = 0; i < 40; ++i) existing.push_back(sample("old"));
    FileStorageProvider(root / "store").saveDocuments(existing);
    FileStorageProvider provider(root / "store");
    const auto fresh = sample("fresh");
    auto scan = std::async(std::launch::async, [&] { return provider.loadDocuments(); });
    auto save = std::async(std::launch::async, [&] { provider.saveDocument(fresh); });
    scan.get();
    save.get();
    const auto loaded = provider.loadDocuments();
    EXPECT_EQ(loaded.size(), 41u);
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), fresh), 1);
  }
}

TEST(FileStorageProviderTest, DuplicateIdentifiersAreReturnedByTheScanAndLoggedOnce) {
  TemporaryFolder root;
  FileStorageProvider provider(root / "store");
  const auto a = sample("a");
  provider.saveDocumentToStorage(a);
  fs::copy_file(provider.documentPath(a.id), root / "store" / "copy.json");
  LogCapture log;
  EXPECT_EQ(provider.loadDocuments().size(), 2u);
  EXPECT_THAT(log.messages(kLogger),
              ElementsAre("Duplicate document ID found during cache load: " + a.id.toString()));
  EXPECT_EQ(provider.loadDocuments().size(), 1u);  // the cache holds one
}

TEST(FileStorageProviderTest, APartlyFailedBatchKeepsWrittenFilesAndRebuildsTheCache) {
  TemporaryFolder root;
  FileStorageProvider provider(root / "store");
  provider.loadDocuments();  // a filled (empty) cache
  const auto bad = SemblantDocument(std::nullopt, "bad", {NAN});
  LogCapture log;
  try {
    provider.saveDocuments({sample("a"), bad, sample("c")});
    ADD_FAILURE() << "the batch succeeded";
  } catch (const SemblantError& error) {
    EXPECT_THAT(error.what(), StartsWith("Failed to load data: Failed to save 1 document(s). First error: "));
  }
  EXPECT_THAT(log.messages(kLogger),
              ElementsAre(StartsWith("Failed to save document " + bad.id.toString() + ": ")));
  EXPECT_THAT(texts(provider.loadDocuments()), UnorderedElementsAre("a", "c"));
  EXPECT_FALSE(fs::exists(provider.documentPath(bad.id)));
}

TEST(FileStorageProviderTest, EdgeCasesOfTheFolder) {
  TemporaryFolder root;
  writeAll(root / "occupied", "a file");
  FileStorageProvider onAFile(root / "occupied");  // accepted; operations then fail
  EXPECT_THROW(onAFile.loadDocuments(), fs::filesystem_error);
  EXPECT_THROW(onAFile.saveDocument(sample()), fs::filesystem_error);

  fs::create_directory(root / "existing");
  fs::permissions(root / "existing", fs::perms(0750));
  FileStorageProvider existing(root / "existing");
  EXPECT_EQ(modeOf(root / "existing"), 0750u);  // kept as it was
  existing.saveDocuments({});
  existing.updateDocument(sample("created by an update"));
  EXPECT_EQ(existing.getTotalDocumentCount(), 1);
}

}  // namespace
}  // namespace semblant
