/*
 * Exercises FileStorageProvider, a folder-backed document storage that writes one pretty-printed
 * JSON file per document, named by its upper-case identifier, with private permissions. Scans take
 * regular .json files in any letter case, and one bad file fails the whole scan. Reading must
 * agree with nlohmann's general parser byte for byte. Other tests cover the in-memory cache that
 * serves loads and follows the provider's own writes, identifier order of loads, a scan racing a
 * save, and partly failed or stopped batch writes. The .document-cache file beside the documents
 * must be rebuilt, with a logged reason, whenever it no longer matches the files.
 */
#include "vectorstore/FileStorageProvider.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>
#include <variant>

#include "platform/files/AtomicFile.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "vectorstore/SemblantError.h"

namespace semblant {
namespace {

namespace fs = std::filesystem;
using mindloom::testing::LogCapture;
using mindloom::testing::TemporaryFolder;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kLogger = "rev.arozazoravu/FileStorageProvider";

// Sizes the buffer with file_size before reading, so the returned string holds the file's exact
// bytes for comparison.
std::string readAll(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::string bytes(fs::file_size(file), '\0');
  stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Creates or truncates the file and writes the bytes in binary mode, so no newline translation
// alters them.
void writeAll(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// Masks st_mode with 07777 to keep only the permission and special bits, e.g. 0700 for a private
// folder. If stat fails, info stays zeroed and the result is 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Passing nullopt gives every sample its own identifier. Tests that save many samples with the
// same text, such as forty "old" ones, rely on this.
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
  // Both missing levels of the nested path are created, and each must end up with mode 0700.
  FileStorageProvider provider(root / "stores" / "kb_1");
  EXPECT_EQ(modeOf(root / "stores"), 0700u);
  EXPECT_EQ(modeOf(root / "stores" / "kb_1"), 0700u);
  const auto id = *Uuid::fromString("0f8fad5b-d9cb-469f-a165-70867728950e");
  // The file records createdAt as seconds after 2001-01-01, so 1250 ms past that instant is
  // written as 1.25.
  const Timestamp created =
      std::chrono::sys_days(std::chrono::year(2001) / 1 / 1) + std::chrono::milliseconds(1250);
  provider.saveDocument(SemblantDocument(id, "Line one\nline \"two\"", {0.6f, -0.8f, 0.0f}, created));

  // The file name is the identifier in upper case plus .json, even though the identifier was
  // parsed from lower case.
  const fs::path file = root / "stores" / "kb_1" / "0F8FAD5B-D9CB-469F-A165-70867728950E.json";
  // Exact bytes are expected: two-space indent, keys in the order id, text, embedding, createdAt,
  // escaped newline and quotes, shortest float forms (0.6f prints as 0.6 and 0.0 keeps its point)
  // and no trailing newline.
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
  // A second provider on the same folder must read back an equal document, so the round trip loses
  // nothing.
  FileStorageProvider reopened(root / "stores" / "kb_1");
  EXPECT_THAT(reopened.loadDocuments(),
              ElementsAre(SemblantDocument(id, "Line one\nline \"two\"", {0.6f, -0.8f, 0.0f}, created)));
}

TEST(FileStorageProviderTest, NewFilesAreNeverReadableByOthersEvenWithAPermissiveUmask) {
  TemporaryFolder root;
  // With umask 0, default creation modes would let everyone read the files, so the provider must
  // set 0700 and 0600 itself. The old mask is restored before the checks.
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
  // The second argument false opens the store without the cache, as in the other tests that pass
  // it.
  FileStorageProvider writer(root / "store", false);
  const auto a = sample("a"), b = sample("b"), c = sample("c");
  writer.saveDocument(a);
  writer.saveDocument(b);
  writer.saveDocument(c);
  const fs::path folder = root / "store";
  // B.JSON and .hidden.Json must still count, so the extension match ignores case and hidden names
  // are included. notes.txt and anything inside nested must be skipped, leaving exactly a, b and
  // c.
  fs::rename(writer.documentPath(b.id), folder / "B.JSON");
  fs::rename(writer.documentPath(c.id), folder / ".hidden.Json");
  writeAll(folder / "notes.txt", "not a document");
  fs::create_directory(folder / "nested");
  fs::copy_file(writer.documentPath(a.id), folder / "nested" / "copy.json");

  FileStorageProvider provider(folder);
  EXPECT_THAT(texts(provider.loadDocuments()), UnorderedElementsAre("a", "b", "c"));
}

TEST(FileStorageProviderTest, OneBadFileFailsTheWholeScan) {
  // Each case damages bad.json beside five good documents; reason is a substring expected in the
  // error for that kind of damage.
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
    // Writes the five files through saveDocumentToStorage before the damaged file is added.
    for (int i = 0; i < 5; ++i) provider.saveDocumentToStorage(sample());
    const fs::path bad = root / "store" / "bad.json";
    c.damage(bad);
    LogCapture log;
    try {
      provider.loadDocuments();
      ADD_FAILURE() << "the scan succeeded";
    } catch (const SemblantError& error) {
      EXPECT_EQ(error.kind(), SemblantError::Kind::LoadFailed);
      // The message counts the files that failed and names the first. With one bad file the count
      // is 1 and the path is bad.json.
      EXPECT_THAT(error.what(),
                  StartsWith("Failed to load data: Failed to load 1 document(s). First error at " +
                             bad.string() + ": "));
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
    // Exactly one error-level line under kLogger must name the bad file.
    const auto lines = log.messages(kLogger, spdlog::level::err);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("Failed to load document at " + bad.string() + ": "));
    fs::remove(bad);
    EXPECT_EQ(provider.loadDocuments().size(), 5u);  // the failed scan cached nothing
  }
}

// What the general JSON parser and the document's own decoding make of a file's bytes: the
// document, or the description of why there is none.
std::variant<SemblantDocument, std::string> generalReading(const std::string& bytes) {
  // Reference reading: the whole byte string goes through nlohmann::json::parse and the document's
  // own conversion. Any exception's message becomes the expected error text.
  try {
    return nlohmann::json::parse(bytes).get<SemblantDocument>();
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

// Opens the folder without cache and expects exactly one document. A SemblantError is cut down to
// the part after "First error at <path>: ", so it can be compared with the parser's own message.
std::variant<SemblantDocument, std::string> storeReading(const fs::path& folder) {
  try {
    FileStorageProvider provider(folder, false);
    const auto documents = provider.loadDocuments();
    if (documents.size() != 1) return "expected one document, found " + std::to_string(documents.size());
    return documents.front();
  } catch (const SemblantError& error) {
    const std::string what = error.what();
    // Finds "First error at ", then the first ": " after it, which follows the path, and keeps the
    // rest. For "...First error at /t/document.json: parse error" the result is "parse error".
    return what.substr(what.find(": ", what.find("First error at ")) + 2);
  }
}

// Appends the whole pattern until the string is at least bytes long. The result may overshoot, but
// it always ends on a complete pattern, so no multi-byte sequence is cut. The pattern mixes
// multi-byte UTF-8 with a backslash, quote, newline, slash and tab so that escaping is exercised
// throughout.
std::string filled(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "Ab \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 q\\\"\n/x\t";
  return text;
}

// The file holds the document's JSON as nlohmann's dump(2) writes it, whatever its text holds;
// a text that is not UTF-8 is refused with the library's own error, and nothing is written.
TEST(FileStorageProviderTest, WritesEveryTextAsTheJsonLibraryDoes) {
  TemporaryFolder root;
  FileStorageProvider provider(root / "store");
  std::string everyByte;
  // Every byte from 0x00 to 0x7F, including the control characters JSON must escape.
  for (int byte = 0; byte < 0x80; ++byte) everyByte += static_cast<char>(byte);
  const std::string texts[] = {
      everyByte,
      "quotes \" and \\ back\\slashes\\\"",
      "na\u00efve \u4e2d\u6587 \U0001F600 \u007f\u0085\u2028 end",
      "\"\"" + filled(3 << 20) + "\n\t",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const SemblantDocument document(std::nullopt, text, {0.6f, -0.8f, 1e-7f});
    provider.saveDocument(document);
    // The reference uses ordered_json so keys keep insertion order, and dump(2) gives the same
    // two-space indent the store writes.
    EXPECT_EQ(readAll(provider.documentPath(document.id)), nlohmann::ordered_json(document).dump(2));
  }
  // None of these byte strings is valid UTF-8. dump throws type_error on them; the store must let
  // it through and leave no file behind.
  for (const char* text : {"a\xC3", "\xED\xA0\x80 surrogate", "\xC0\xAF overlong", "\xF4\x90\x80\x80"}) {
    SCOPED_TRACE(text);
    const SemblantDocument document(std::nullopt, text, {1.0f});
    EXPECT_THROW(provider.saveDocument(document), nlohmann::json::type_error);
    EXPECT_FALSE(fs::exists(provider.documentPath(document.id)));
  }
}

TEST(FileStorageProviderTest, ReadsEveryFileAsTheGeneralJsonParserDoes) {
  const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // The text argument is raw JSON with its quotes supplied by the caller, so a case can place any
  // bytes or escapes there. Embedding and createdAt default to valid values.
  auto file = [&](const std::string& text, const std::string& embedding = "[0.6, -0.8e0, 1, 2E-3]",
                  const std::string& createdAt = "787000000.123456") {
    return "{\"id\": \"" + id + "\", \"text\": " + text + ", \"embedding\": " + embedding +
           ", \"createdAt\": " + createdAt + "}";
  };
  const std::string written =
      nlohmann::ordered_json(SemblantDocument(std::nullopt, filled(5000), {0.25f, -1e-7f})).dump(2);
  // Each case is checked against generalReading: the store must accept exactly what the general
  // parser accepts and give the same document, or fail with the same message.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      // Files the store takes, in its own layout and in others.
      {"as the store writes it", written},
      {"a text longer than the part measured first",
       nlohmann::ordered_json(SemblantDocument(std::nullopt, filled(3 << 20), {0.6f, 0.8f})).dump(2)},
      {"a mapped file",
       nlohmann::ordered_json(SemblantDocument(std::nullopt, filled(5 << 20), {0.6f})).dump(2)},
      {"a large file the one pass gives up on after giving back what it read",
       "{\"id\": \"" + id + "\", \"text\": \"" + std::string(17 << 20, 'x') +
           "\", \"embedding\": [], \"createdAt\": 1, \"extra\": 1}"},
      {"minified", nlohmann::ordered_json::parse(written).dump()},
      {"keys in another order and a key it does not know",
       "{\"createdAt\": 5, \"extra\": {\"a\": [1, {\"b\": null}]}, \"embedding\": [], \"text\": \"t\", "
       "\"id\": \"" +
           id + "\"}"},
      {"lower-case identifier",
       "{\"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\", \"text\": \"t\", \"embedding\": [1], "
       "\"createdAt\": 0}"},
      {"escapes", file(R"("a\u00e9\u4e2d\ud83d\ude00\u0000\b\f\n\r\t\/\\\"z")")},
      {"white space everywhere",
       " \r\n\t{ \"id\" :\"" + id + "\" ,\"text\":\"\"\n,\"embedding\":[ ] ,\"createdAt\":-1.5e2 }\n "},
      {"numbers at the ends of their ranges",
       file("\"t\"", "[1e38, -1e-45, 123456789012345678901234567890, -0]")},
      {"a byte-order mark", "\xEF\xBB\xBF" + file("\"t\"")},
      {"a repeated key",
       "{\"id\": \"" + id +
           "\", \"text\": \"first\", \"text\": \"second\", \"embedding\": [], \"createdAt\": 1}"},
      // Files it does not take; the reason is the general parser's.
      {"cut off in the text", written.substr(0, written.size() / 2)},
      {"cut off in a long text", file("\"" + std::string(3 << 20, 'x'))},
      {"an overlong encoding", file("\"\xC0\xAF\"")},
      {"an encoded surrogate", file("\"\xED\xA0\x80\"")},
      {"beyond U+10FFFF", file("\"\xF4\x90\x80\x80\"")},
      {"a lone continuation byte", file("\"a\x80z\"")},
      {"a lone high surrogate escape", file(R"("\ud83d z")")},
      {"a lone low surrogate escape", file(R"("\ude00")")},
      {"a control character", file("\"a\x01z\"")},
      {"an unknown escape", file(R"("\q")")},
      {"a short unicode escape", file(R"("\u12")")},
      {"a number too large for a double", file("\"t\"", "[1e999]")},
      {"a number with a leading zero", file("\"t\"", "[01]")},
      {"a number without digits after the point", file("\"t\"", "[1.]")},
      {"a plus sign", file("\"t\"", "[+1]")},
      {"a string among the numbers", file("\"t\"", "[1, \"2\"]")},
      {"a trailing comma", file("\"t\"", "[1,]")},
      {"text that is not a string", file("5")},
      {"a date out of range", file("\"t\"", "[]", "1e300")},
      {"an identifier that is not one",
       "{\"id\": \"nope\", \"text\": \"t\", \"embedding\": [], \"createdAt\": 1}"},
      {"a missing key", "{\"id\": \"" + id + "\", \"embedding\": [], \"createdAt\": 1}"},
      {"something after the object", file("\"t\"") + " {}"},
      {"an array", "[" + file("\"t\"") + "]"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder root;
    fs::create_directories(root / "store");
    writeAll(root / "store" / "document.json", c.bytes);
    const auto expected = generalReading(c.bytes);
    const auto read = storeReading(root / "store");
    // Index 0 means a document and index 1 an error text. Both readings must agree on which it is
    // before their values are compared.
    ASSERT_EQ(read.index(), expected.index());
    if (const auto* document = std::get_if<SemblantDocument>(&expected))
      EXPECT_TRUE(std::get<SemblantDocument>(read) == *document);  // a long text would flood the output
    else
      EXPECT_EQ(std::get<std::string>(read), std::get<std::string>(expected));
  }
}

// Once filled, the cache serves loads. A file written by another provider stays out of
// loadDocuments and getTotalDocumentCount, but loadDocumentsFromStorage reads the folder and sees
// both.
TEST(FileStorageProviderTest, CacheServesLoadsAndFollowsOwnChanges) {
  TemporaryFolder root;
  FileStorageProvider provider(root / "store");
  EXPECT_THAT(provider.loadDocuments(), IsEmpty());
  const auto a = sample("a");
  provider.saveDocument(a);
  EXPECT_THAT(texts(provider.loadDocuments()), ElementsAre("a"));

  const auto outsider = sample("written by someone else");
  // A cache-free provider writes the second file, so this provider's cache does not hear of it.
  FileStorageProvider(root / "store", false).saveDocument(outsider);
  EXPECT_EQ(provider.getTotalDocumentCount(), 1);  // the cache serves
  EXPECT_EQ(provider.loadDocumentsFromStorage().size(), 2u);

  provider.deleteDocumentFromStorage(a.id);  // bypasses the cache
  EXPECT_THAT(texts(provider.loadDocuments()), ElementsAre("a"));
  // The file is already gone, so deleteDocument throws filesystem_error, and the next load still
  // lists a from the cache.
  EXPECT_THROW(provider.deleteDocument(a.id), fs::filesystem_error);  // its file is gone
  EXPECT_THAT(texts(provider.loadDocuments()), ElementsAre("a"));
}

// A search ranks equal scores in the order the documents load, so every load gives one order:
// the folder's scan, the cache after it, the cache after saves, and the store opened again.
TEST(FileStorageProviderTest, EveryLoadGivesTheDocumentsInTheOrderOfTheirIdentifiers) {
  TemporaryFolder root;
  std::vector<SemblantDocument> documents;
  for (int index = 0; index < 40; ++index) documents.push_back(sample("document " + std::to_string(index)));
  FileStorageProvider(root / "store").saveDocuments(documents);
  // Sorting by id gives the expected order for every load below, regardless of insertion or text
  // order.
  std::ranges::sort(documents, {}, &SemblantDocument::id);
  std::vector<std::string> expected = texts(documents);

  FileStorageProvider provider(root / "store");
  EXPECT_EQ(texts(provider.loadDocuments()), expected) << "scanned";
  EXPECT_EQ(texts(provider.loadDocuments()), expected) << "from the cache";
  const SemblantDocument added = sample("added");
  provider.saveDocument(added);
  // Saving an existing document again must neither add a second entry nor move it.
  provider.saveDocument(documents[7]);  // written again
  // "added" goes at the index equal to the number of identifiers below its own. If 12 of the 40
  // sort before it, it lands at position 12.
  expected.insert(
      expected.begin() + std::ranges::count_if(documents, [&](const auto& d) { return d.id < added.id; }),
      "added");
  EXPECT_EQ(texts(provider.loadDocuments()), expected) << "from the cache after saves";
  // Writes the on-disk cache, so the next provider opening the folder starts from it.
  provider.flushDocumentCache();
  EXPECT_EQ(texts(FileStorageProvider(root / "store").loadDocuments()), expected) << "opened again";
  // Without the cache this load scans the files, and it must still return identifier order.
  EXPECT_EQ(texts(FileStorageProvider(root / "store", false).loadDocuments()), expected)
      << "without the cache";
}

TEST(FileStorageProviderTest, WithoutCacheEveryLoadScans) {
  TemporaryFolder root;
  // Without a cache each load scans the folder, so the file from the other provider counts and the
  // total is 2.
  FileStorageProvider provider(root / "store", false);
  provider.saveDocument(sample("a"));
  FileStorageProvider(root / "store", false).saveDocument(sample("b"));
  EXPECT_EQ(provider.getTotalDocumentCount(), 2);
}

// Regression: with the cache still empty, a save started a cache holding only the new
// document, and every later load then hid the documents already on disk.
TEST(FileStorageProviderTest, SavesBeforeTheFirstScanDoNotHideStoredDocuments) {
  TemporaryFolder root;
  // Two documents are on disk, and a new provider opens before any load has filled its cache.
  FileStorageProvider(root / "store").saveDocuments({sample("old 1"), sample("old 2")});
  FileStorageProvider reopened(root / "store");
  // A single save and a batch save both run before the first load. The later load must still
  // include the files already on disk, giving four texts.
  reopened.saveDocument(sample("new"));
  reopened.saveDocuments({sample("newer")});
  EXPECT_THAT(texts(reopened.loadDocuments()), UnorderedElementsAre("old 1", "old 2", "new", "newer"));
}

// Regression: a scan that started before a save finished after it and replaced the cache with
// what it had read, so the saved document vanished from every later load.
TEST(FileStorageProviderTest, AScanRacingASaveNeverLeavesTheSaveOutOfTheCache) {
  // Five rounds give the scan and the save several chances to interleave, and each round uses a
  // fresh folder.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TemporaryFolder root;
    std::vector<SemblantDocument> existing;
    // Forty files give the scan enough reading to overlap the save.
    for (int i = 0; i < 40; ++i) existing.push_back(sample("old"));
    FileStorageProvider(root / "store").saveDocuments(existing);
    FileStorageProvider provider(root / "store");
    const auto fresh = sample("fresh");
    auto scan = std::async(std::launch::async, [&] { return provider.loadDocuments(); });
    auto save = std::async(std::launch::async, [&] { provider.saveDocument(fresh); });
    scan.get();
    save.get();
    // After both finish, the cached load must hold all 41 documents with fresh exactly once,
    // whichever of the two completed last.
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
  // The copy carries the same identifier under another name, so the scan meets that id twice.
  fs::copy_file(provider.documentPath(a.id), root / "store" / "copy.json");
  LogCapture log;
  // The scan returns both files and logs the duplicate id once, but the cache keeps one document,
  // so the next load and the snapshot each give 1.
  EXPECT_EQ(provider.loadDocuments().size(), 2u);
  EXPECT_THAT(log.messages(kLogger),
              ElementsAre("Duplicate document ID found during cache load: " + a.id.toString()));
  EXPECT_EQ(provider.loadDocuments().size(), 1u);  // the cache holds one
  EXPECT_EQ(provider.loadDocumentSnapshot()->size(), 1u);
}

TEST(FileStorageProviderTest, APartlyFailedBatchKeepsWrittenFilesAndRebuildsTheCache) {
  TemporaryFolder root;
  FileStorageProvider provider(root / "store");
  provider.loadDocuments();  // a filled (empty) cache
  // The NAN embedding makes this document's save fail while a and c in the same batch are written.
  const auto bad = SemblantDocument(std::nullopt, "bad", {NAN});
  LogCapture log;
  try {
    provider.saveDocuments({sample("a"), bad, sample("c")});
    ADD_FAILURE() << "the batch succeeded";
  } catch (const SemblantError& error) {
    // The message gives the number of failed documents, here 1, followed by the first error.
    EXPECT_THAT(error.what(), StartsWith("Failed to load data: Failed to save 1 document(s). First error: "));
  }
  EXPECT_THAT(log.messages(kLogger),
              ElementsAre(StartsWith("Failed to save document " + bad.id.toString() + ": ")));
  // The cache is rebuilt from what was written: a and c load, and the failed document leaves no
  // file.
  EXPECT_THAT(texts(provider.loadDocuments()), UnorderedElementsAre("a", "c"));
  EXPECT_FALSE(fs::exists(provider.documentPath(bad.id)));
}

// A stop requested while a large document is written ends the write at its next block: the
// temporary file goes, the folder and the cache keep what they held, and the stop is reported.
TEST(FileStorageProviderTest, AStopWhileALargeDocumentIsWrittenLeavesWhatWasThere) {
  // Runs once for a new document and once for a document replacing an earlier version with the
  // same id, whose file must stay intact.
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing an earlier version" : "a new document");
    TemporaryFolder root;
    FileStorageProvider provider(root / "store");
    const SemblantDocument earlier = sample("earlier");
    // Uses the same id as earlier, with 5 << 20 = 5242880 bytes of text, so the write spans
    // several blocks.
    const SemblantDocument large(earlier.id, filled(5 << 20), {0.6f, 0.8f});
    if (replacing) provider.saveDocument(earlier);
    provider.loadDocuments();  // a filled cache
    const std::string before = replacing ? readAll(provider.documentPath(earlier.id)) : "";

    std::stop_source stop;
    int blocksWritten = 0;
    // The hook runs after each block is written and requests a stop. The write must honour it at
    // the next block, so exactly one block is counted.
    mindloom::platform::files::setPieceWrittenFunctionForTesting([&] {
      ++blocksWritten;
      stop.request_stop();
    });
    // ThrowsMessage compares the exception's full what() text.
    EXPECT_THAT([&] { provider.saveDocuments({large}, stop.get_token()); },
                ThrowsMessage<SemblantError>("Stopped before the end"));
    mindloom::platform::files::setPieceWrittenFunctionForTesting({});
    EXPECT_EQ(blocksWritten, 1);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "store")) names.push_back(entry.path().filename());
    if (replacing) {
      EXPECT_THAT(names, Contains(earlier.id.toString() + ".json"));
      EXPECT_EQ(readAll(provider.documentPath(earlier.id)), before);
      EXPECT_THAT(texts(provider.loadDocuments()), ElementsAre("earlier"));
    } else {
      EXPECT_FALSE(fs::exists(provider.documentPath(large.id)));
      EXPECT_THAT(provider.loadDocuments(), IsEmpty());
    }
    // No name containing ".tmp-" may remain, so the temporary file was removed.
    for (const std::string& name : names) EXPECT_THAT(name, Not(HasSubstr(".tmp-")));
    // A cache-free provider reads the disk itself, confirming that the files, and not only the
    // cache, are unchanged.
    EXPECT_EQ(texts(FileStorageProvider(root / "store", false).loadDocumentsFromStorage()),
              replacing ? std::vector<std::string>{"earlier"} : std::vector<std::string>{});

    // With a token that is never stopped, the same save completes and the file holds the full
    // dump.
    provider.saveDocuments({large}, std::stop_source().get_token());
    EXPECT_EQ(readAll(provider.documentPath(large.id)), nlohmann::ordered_json(large).dump(2));
  }
}

// ---- The document cache beside the files

// What a store opened without any cache holds: its document files copied into a folder of
// their own and read from there.
std::vector<SemblantDocument> freshOpen(const fs::path& folder, const fs::path& scratch) {
  // Copies every entry except .document-cache into a clean scratch folder, so the reading reflects
  // the document files alone.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename() != ".document-cache")
      fs::copy(entry.path(), scratch / entry.path().filename());
  return FileStorageProvider(scratch, false).loadDocumentsFromStorage();
}

// Sorts by id, then by text, so two lists holding the same documents compare equal whatever their
// load order, even when ids repeat.
std::vector<SemblantDocument> sorted(std::vector<SemblantDocument> documents) {
  std::sort(documents.begin(), documents.end(),
            [](const auto& a, const auto& b) { return std::tie(a.id, a.text) < std::tie(b.id, b.text); });
  return documents;
}

// Overwrites bytes at offset in place; opening with in and out together keeps the rest of the file
// and does not truncate it.
void patchBytes(const fs::path& file, std::size_t offset, const std::string& bytes) {
  std::fstream stream(file, std::ios::binary | std::ios::in | std::ios::out);
  stream.seekp(static_cast<std::streamoff>(offset));
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(FileStorageProviderTest, TheDocumentCacheNeverAnswersForAFileThatChanged) {
  // Pairs the folder with the four saved documents so each change can reach a document's file or
  // the cache.
  struct Store {
    fs::path folder;
    std::vector<SemblantDocument> documents;
    fs::path cache() const { return folder / ".document-cache"; }
    fs::path file(std::size_t index) const { return folder / (documents[index].id.toString() + ".json"); }
  };
  // (4 << 20) + 1 is 4194305 bytes.
  const std::string large((4 << 20) + 1, 'L');  // read through the large-file path
  const struct {
    const char* name;
    std::function<void(const Store&)> change;
    // fromCache and readFromFiles are the counts lastScanStatistics must report after the change.
    // logged is the text expected after "Rebuilding the document cache <path>: ", or null when no
    // warning may appear.
    std::size_t fromCache, readFromFiles;
    const char* logged;  // the reason the cache was rebuilt, if any
  } cases[] = {
      {"nothing changed", [](const Store&) {}, 4, 0, nullptr},
      {"no cache", [](const Store& s) { fs::remove(s.cache()); }, 0, 4, nullptr},
      {"a document rewritten",
       [](const Store& s) {
         // Rewriting document 1 changes its file, so three documents come from the cache and one
         // is read again.
         FileStorageProvider(s.folder, false)
             .saveDocumentToStorage(SemblantDocument(s.documents[1].id, "rewritten", {1.0f, 0.0f}));
       },
       3, 1, nullptr},
      {"a document edited in place to the same size and its times put back",
       [](const Store& s) {
         // The edit keeps the size, and utimensat puts back the access and modification times. The
         // cache must still notice the change, giving 3 from cache and 1 reread.
         struct stat before {};
         ::stat(s.file(0).c_str(), &before);
         const std::string bytes = readAll(s.file(0));
         patchBytes(s.file(0), bytes.find("first"), "FIRST");
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, s.file(0).c_str(), times, 0);
       },
       3, 1, nullptr},
      {"a document removed", [](const Store& s) { fs::remove(s.file(2)); }, 3, 0, nullptr},
      {"every document removed",
       [](const Store& s) {
         // With every file removed nothing loads, and the cache file must be gone afterwards.
         for (std::size_t index = 0; index < s.documents.size(); ++index) fs::remove(s.file(index));
       },
       0, 0, nullptr},
      {"a document added",
       [](const Store& s) { FileStorageProvider(s.folder, false).saveDocumentToStorage(sample("added")); }, 4,
       1, nullptr},
      {"a document copied under another name",
       [](const Store& s) { fs::copy_file(s.file(1), s.folder / "copy.json"); }, 4, 1, nullptr},
      {"a document renamed", [](const Store& s) { fs::rename(s.file(1), s.folder / "renamed.JSON"); }, 3, 1,
       nullptr},
      {"two documents swapped their file names",
       [](const Store& s) {
         // The swap goes through a third name, leaving each file under the other's name, so both
         // must be read again: 2 from the cache and 2 from files.
         fs::rename(s.file(0), s.folder / "swap");
         fs::rename(s.file(1), s.file(0));
         fs::rename(s.folder / "swap", s.file(1));
       },
       2, 2, nullptr},
      {"a cache cut off", [](const Store& s) { fs::resize_file(s.cache(), fs::file_size(s.cache()) / 2); }, 0,
       4, "cut off or damaged"},
      {"a cache cut off by one byte",
       [](const Store& s) { fs::resize_file(s.cache(), fs::file_size(s.cache()) - 1); }, 0, 4,
       "cut off or damaged"},
      {"a byte of a text changed in the cache",
       [](const Store& s) {
         const std::string bytes = readAll(s.cache());
         patchBytes(s.cache(), bytes.find("second"), "S");
       },
       0, 4, "cut off or damaged"},
      // The checksum differs from run to run (the ids are random), so its byte is inverted rather
      // than overwritten with a value it may already hold.
      {"a byte of the checksum changed",
       [](const Store& s) {
         const std::size_t offset = fs::file_size(s.cache()) - 3;
         patchBytes(s.cache(), offset, std::string(1, static_cast<char>(~readAll(s.cache())[offset])));
       },
       0, 4, "cut off or damaged"},
      {"an entry count larger than the file",
       [](const Store& s) { patchBytes(s.cache(), 16, "\xFF\xFF\xFF"); }, 0, 4, "cut off or damaged"},
      {"a cache of another version", [](const Store& s) { patchBytes(s.cache(), 8, "\x63"); }, 0, 4,
       "another version"},
      {"not a cache at all", [](const Store& s) { writeAll(s.cache(), "{\"not\": \"a cache\"}"); }, 0, 4,
       "not a document cache"},
      {"an empty cache", [](const Store& s) { writeAll(s.cache(), ""); }, 0, 4, "not a document cache"},
      {"a folder where the cache belongs",
       [](const Store& s) {
         // With a folder at the cache path, the later reopen check is skipped because the cache
         // cannot be written there.
         fs::remove(s.cache());
         fs::create_directory(s.cache());
       },
       0, 4, "not a regular file"},
  };
  TemporaryFolder original;
  const std::vector<SemblantDocument> documents = {
      SemblantDocument(std::nullopt, "first text", {0.6f, 0.8f}),
      SemblantDocument(std::nullopt, "second text \xC3\xA9", {0.0f, 1.0f}),
      SemblantDocument(std::nullopt, large, {1.0f, 0.0f}), SemblantDocument(std::nullopt, "", {})};
  // Saved once without cache and with the cache file removed; each case copies this folder, so
  // every case starts from the same four documents and identifiers.
  FileStorageProvider(original / "store", false).saveDocuments(documents);
  fs::remove(original / "store" / ".document-cache");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder root;
    const Store store{root / "store", documents};
    fs::copy(original / "store", store.folder);
    // The first open reads all four from files. Its flush must write .document-cache with mode
    // 0600.
    FileStorageProvider first(store.folder);
    EXPECT_EQ(first.loadDocuments().size(), 4u);
    first.flushDocumentCache();
    ASSERT_TRUE(fs::exists(store.cache()));
    EXPECT_EQ(modeOf(store.cache()), 0600u);

    c.change(store);
    LogCapture log;
    // A new provider after the change must decide for each file whether the cached entry still
    // matches.
    FileStorageProvider reopened(store.folder);
    const auto loaded = reopened.loadDocuments();
    reopened.flushDocumentCache();  // the folder is copied next
    // Whatever was changed, the load must equal a cache-free reading of the same files.
    EXPECT_TRUE(sorted(loaded) ==
                sorted(freshOpen(store.folder, root / "fresh")));  // a large text would flood the output
    EXPECT_EQ(reopened.lastScanStatistics().fromCache, c.fromCache);
    EXPECT_EQ(reopened.lastScanStatistics().readFromFiles, c.readFromFiles);
    if (c.logged)
      EXPECT_THAT(log.messages(kLogger, spdlog::level::warn),
                  Contains("Rebuilding the document cache " + store.cache().string() + ": " + c.logged));
    else
      EXPECT_THAT(log.messages(kLogger, spdlog::level::warn), IsEmpty());

    // When no documents remain, the cache file must be removed rather than kept empty.
    if (loaded.empty()) {
      EXPECT_FALSE(fs::exists(store.cache()));  // an empty store keeps no cache
      continue;
    }
    // Whatever the next open finds is again the folder as it is, now all from a cache.
    if (fs::is_directory(store.cache())) continue;
    // A third open must take everything from the cache just rewritten, so readFromFiles is 0.
    FileStorageProvider again(store.folder);
    EXPECT_TRUE(sorted(again.loadDocuments()) == sorted(freshOpen(store.folder, root / "fresh")));
    EXPECT_EQ(again.lastScanStatistics().readFromFiles, 0u);
    EXPECT_EQ(modeOf(store.cache()), 0600u);
  }
}

// A process that ends while writing the cache leaves its temporary file; the previous cache is
// still whole and in use, and the next write removes the leftover.
TEST(FileStorageProviderTest, AnUnfinishedCacheWriteLeavesThePreviousCache) {
  TemporaryFolder root;
  const fs::path folder = root / "store";
  FileStorageProvider(folder).saveDocuments({sample("a"), sample("b")});
  FileStorageProvider(folder).loadDocuments();
  const std::string complete = readAll(folder / ".document-cache");
  // Half a cache lies under a temporary name beside the complete cache. The next open must ignore
  // it and take both documents from the complete one.
  writeAll(folder / "..document-cache.tmp-Ab12Cd", complete.substr(0, complete.size() / 2));

  FileStorageProvider reopened(folder);
  EXPECT_EQ(reopened.loadDocuments().size(), 2u);
  EXPECT_EQ(reopened.lastScanStatistics().fromCache, 2u);
  // A third file appears outside any cache, so the next open rewrites the cache, and that write
  // must remove the leftover.
  FileStorageProvider(folder, false).saveDocumentToStorage(sample("c"));
  FileStorageProvider(folder).loadDocuments();  // writes the cache anew
  EXPECT_FALSE(fs::exists(folder / "..document-cache.tmp-Ab12Cd"));
  FileStorageProvider last(folder);
  EXPECT_THAT(texts(last.loadDocuments()), UnorderedElementsAre("a", "b", "c"));
  EXPECT_EQ(last.lastScanStatistics().fromCache, 3u);
}

// The cache is written after the scan has returned its documents. Whoever looks at the folder
// next, this storage's own next scan included, finds either the cache whole or none, and it
// never answers for a file that changed while it was written.
TEST(FileStorageProviderTest, TheCacheWrittenAfterAScanIsWholeForWhoeverComesNext) {
  const std::string large((4 << 20) + 1, 'L');
  const struct {
    const char* name;
    // then runs after the first provider's load and before that provider is destroyed at the end
    // of its block.
    std::function<void(FileStorageProvider& first, const fs::path& folder)> then;
    std::vector<std::string> expected;
    std::size_t fromCache;
  } cases[] = {
      {"the storage let go at once", [](FileStorageProvider&, const fs::path&) {}, {"a", "b", large}, 3},
      {"a file replaced while the cache is written",
       [](FileStorageProvider&, const fs::path& folder) {
         // Only the document files: the cache's temporary file may be renamed at any moment.
         for (const auto& entry : fs::directory_iterator(folder))
           if (entry.path().extension() == ".json" &&
               readAll(entry.path()).find("\"b\"") != std::string::npos) {
             // The file stem is the identifier, so b2 replaces b's file under the same name.
             const auto id = Uuid::fromString(entry.path().stem().string());
             FileStorageProvider(folder, false)
                 .saveDocumentToStorage(SemblantDocument(*id, "b2", {1.0f, 0.0f}));
           }
       },
       {"a", "b2", large},
       2},
      {"scanned again at once by the same storage",
       [](FileStorageProvider& first, const fs::path& folder) {
         FileStorageProvider(folder, false).saveDocumentToStorage(sample("c"));
         // The same storage scans the folder directly and must see the new c among four documents.
         EXPECT_EQ(first.loadDocumentsFromStorage().size(), 4u);
       },
       {"a", "b", large, "c"},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder root;
    const fs::path folder = root / "store";
    FileStorageProvider(folder, false).saveDocuments({sample("a"), sample("b"), sample(large)});
    {
      FileStorageProvider first(folder);
      EXPECT_EQ(first.loadDocuments().size(), 3u);
      c.then(first, folder);
    }
    FileStorageProvider reopened(folder);
    EXPECT_THAT(texts(reopened.loadDocuments()), UnorderedElementsAreArray(c.expected));
    // fromCache is 3 when nothing changed, 2 when b was replaced so b2 is read from its file, and
    // 4 when the second scan by the same storage already included c.
    EXPECT_EQ(reopened.lastScanStatistics().fromCache, c.fromCache);
    EXPECT_EQ(modeOf(folder / ".document-cache"), 0600u);
  }
}

TEST(FileStorageProviderTest, EdgeCasesOfTheFolder) {
  TemporaryFolder root;
  writeAll(root / "occupied", "a file");
  // A path held by a regular file is accepted at construction, but loads and saves on it throw
  // filesystem_error.
  FileStorageProvider onAFile(root / "occupied");  // accepted; operations then fail
  EXPECT_THROW(onAFile.loadDocuments(), fs::filesystem_error);
  EXPECT_THROW(onAFile.saveDocument(sample()), fs::filesystem_error);

  fs::create_directory(root / "existing");
  // The constructor does not tighten an existing folder, so its 0750 mode stays.
  fs::permissions(root / "existing", fs::perms(0750));
  FileStorageProvider existing(root / "existing");
  EXPECT_EQ(modeOf(root / "existing"), 0750u);  // kept as it was
  // An empty batch is accepted, and updateDocument of a document never saved creates it, so the
  // count becomes 1.
  existing.saveDocuments({});
  existing.updateDocument(sample("created by an update"));
  EXPECT_EQ(existing.getTotalDocumentCount(), 1);
}

}  // namespace
}  // namespace semblant
