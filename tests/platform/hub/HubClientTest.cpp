#include "platform/hub/HubClient.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/base/Logging.h"
#include "platform/hub/HubError.h"
#include "tests/fixtures/FixtureHub.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::platform::hub {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using mindloom::testing::FixtureHub;
using mindloom::testing::TemporaryFolder;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

const std::string kRepo = "tiny-org/tiny-model";
// The patterns the model manager downloads with.
const std::vector<std::string> kModelPatterns = {"*.json", "*.safetensors", "*.model", "*.txt"};
// Long enough never to trip on a loaded machine, short enough for a test that waits on it.
constexpr auto kPatientIdleTimeout = 10s;
constexpr auto kShortIdleTimeout = 300ms;

std::string readAll(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// The downloaded files of a repository folder, without the client's own state.
std::set<std::string> downloadedFiles(const fs::path& folder) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
    if (it->path().filename() == ".mindloom-hub") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) names.insert(it->path().lexically_relative(folder).generic_string());
  }
  return names;
}

// Collects progress reports from the client's thread.
class ProgressLog {
 public:
  ProgressCallback callback() {
    return [this](double fraction) {
      std::lock_guard lock(m_mutex);
      m_fractions.push_back(fraction);
    };
  }
  std::vector<double> fractions() const {
    std::lock_guard lock(m_mutex);
    return m_fractions;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<double> m_fractions;
};

// Resolves a future when a log line containing `text` is written, so a test knows that a
// caller has reached a wait without sleeping.
class LogLineWaiter : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogLineWaiter(std::string text) : m_text(std::move(text)) {}
  std::future<void> seen() { return m_seen.get_future(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (!m_fulfilled && std::string_view(message.payload.data(), message.payload.size()).find(m_text) !=
                            std::string_view::npos) {
      m_fulfilled = true;
      m_seen.set_value();
    }
  }
  void flush_() override {}

 private:
  const std::string m_text;
  std::promise<void> m_seen;
  bool m_fulfilled = false;
};

class ScopedLogSink {
 public:
  explicit ScopedLogSink(std::shared_ptr<spdlog::sinks::sink> sink) : m_sink(std::move(sink)) {
    addLogSink(m_sink);
  }
  ~ScopedLogSink() { removeLogSink(m_sink); }

 private:
  std::shared_ptr<spdlog::sinks::sink> m_sink;
};

HubError::Kind kindOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const HubError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no HubError thrown";
  return HubError::Kind::Storage;
}

class HubClientTest : public ::testing::Test {
 public:
  void SetUp() override { hub.addRepository(kRepo, tinyModelFiles); }

  std::unique_ptr<HubClient> client(std::chrono::milliseconds idleTimeout = kPatientIdleTimeout,
                                    bool offline = false) const {
    return std::make_unique<HubClient>(HubClientSettings{.endpoint = hub.endpoint(),
                                                         .downloadBase = cacheFolder(),
                                                         .offline = offline,
                                                         .idleTimeout = idleTimeout});
  }
  fs::path repoFolder() const { return cacheFolder() / "models" / "tiny-org" / "tiny-model"; }
  std::string hubBytes(const std::string& name) const { return tinyModelFiles.at(name); }

  const std::map<std::string, std::string> tinyModelFiles = mindloom::testing::tinyModelRepositoryFiles();
  const fs::path& cacheFolder() const { return m_cache->path(); }
  // For the cases of a table that each need a cache of their own.
  void startWithEmptyCache() { m_cache = std::make_unique<TemporaryFolder>(); }

  FixtureHub hub;

 private:
  std::unique_ptr<TemporaryFolder> m_cache = std::make_unique<TemporaryFolder>();
};

// ---- Repository identifiers

TEST_F(HubClientTest, LocalFolderIsComputedFromAValidIdentifierOnly) {
  const auto hubClient = client();
  EXPECT_EQ(hubClient->localFolder("Qwen/Qwen3-0.6B"), cacheFolder() / "models" / "Qwen" / "Qwen3-0.6B");
  EXPECT_EQ(hubClient->localFolder("mlx-community/Llama-3.2-1B-Instruct-4bit"),
            cacheFolder() / "models" / "mlx-community" / "Llama-3.2-1B-Instruct-4bit");
  EXPECT_EQ(hubClient->localFolder("a_b/c_d"), cacheFolder() / "models" / "a_b" / "c_d");

  const std::string refused[] = {
      "",
      "gpt2",
      "a/b/c",
      "../x",
      "a/..",
      "a/.hidden",
      "./a",
      "/a",
      "a/",
      "a\\b/c",
      "a b/c",
      "owner/na..me",
      "-a/b",
      "a/_b",
      "a/b%2F..",
      std::string("a/b\0c", 5),
      "o/" + std::string(97, 'n'),
  };
  for (const auto& id : refused) {
    SCOPED_TRACE(id);
    EXPECT_THAT([&] { hubClient->localFolder(id); },
                ::testing::ThrowsMessage<HubError>(HasSubstr("Invalid model repository identifier")));
  }
  EXPECT_EQ(kindOf([&] { hubClient->snapshot("../etc", "main", kModelPatterns); }),
            HubError::Kind::InvalidRepositoryId);
  EXPECT_THAT(hub.requests(), IsEmpty());
}

// ---- Snapshots

TEST_F(HubClientTest, SnapshotFetchesExactlyTheFilesMatchingThePatterns) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    bool redirects;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> modelFiles = {
      "config.json",    "generation_config.json", "model.safetensors", "onnx/config.json",
      "tokenizer.json", "tokenizer.model",        "vocab.txt"};
  const Case cases[] = {
      {"model patterns", kModelPatterns, false, modelFiles},
      {"model patterns behind a redirect", kModelPatterns, true, modelFiles},
      {"weights only", {"*.safetensors"}, false, {"model.safetensors"}},
      {"nothing matches", {"*.gguf"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startWithEmptyCache();
    hub.clearRequests();
    hub.setRedirects(c.redirects);
    ProgressLog progress;

    const fs::path folder = client()->snapshot(kRepo, "main", c.patterns, progress.callback());

    EXPECT_EQ(folder, repoFolder());
    EXPECT_EQ(downloadedFiles(folder), std::set<std::string>(c.expected.begin(), c.expected.end()));
    for (const auto& name : c.expected) {
      EXPECT_EQ(readAll(folder / name), hubBytes(name)) << name;
      EXPECT_EQ(modeOf(folder / name), 0600u) << name;
    }
    EXPECT_THAT(hub.fetchedFiles(kRepo), UnorderedElementsAreArray(c.expected));
    const auto fractions = progress.fractions();
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);
    if (c.redirects) {
      const auto requests = hub.requests();
      EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) {
        return r.method == "GET" && r.path == "/cdn/" + kRepo + "/model.safetensors";
      }));
    }
  }
}

TEST_F(HubClientTest, SkipsFilesThatAreUnchangedSinceTheirLastDownload) {
  struct Case {
    const char* name;
    bool etags;
    std::function<void(FixtureHub&, const fs::path& folder)> change;
    std::vector<std::string> fetchedAgain;
  };
  const std::string weights = "model.safetensors";
  const Case cases[] = {
      {"nothing changed", true, [](FixtureHub&, const fs::path&) {}, {}},
      {"new bytes of the same size on the hub",
       true,
       [&](FixtureHub& h, const fs::path&) {
         std::string bytes = hubBytes(weights);
         bytes[100] ^= 0x5A;
         h.setFile(kRepo, weights, bytes);
       },
       {weights}},
      {"local file removed",
       true,
       [](FixtureHub&, const fs::path& f) { fs::remove(f / "config.json"); },
       {"config.json"}},
      {"local file cut short",
       true,
       [](FixtureHub&, const fs::path& f) { fs::resize_file(f / "vocab.txt", 3); },
       {"vocab.txt"}},
      {"no ETags and the same size",
       false,
       [&](FixtureHub& h, const fs::path&) {
         std::string bytes = hubBytes(weights);
         bytes[100] ^= 0x5A;
         h.setFile(kRepo, weights, bytes);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startWithEmptyCache();
    hub.addRepository(kRepo, tinyModelFiles);
    hub.setEtags(c.etags);
    const fs::path folder = client()->snapshot(kRepo, "main", kModelPatterns);
    c.change(hub, folder);
    hub.clearRequests();
    ProgressLog progress;

    client()->snapshot(kRepo, "main", kModelPatterns, progress.callback());

    EXPECT_THAT(hub.fetchedFiles(kRepo), ElementsAreArray(c.fetchedAgain));
    EXPECT_EQ(progress.fractions().back(), 1.0);
    for (const auto& name : c.fetchedAgain) EXPECT_EQ(readAll(folder / name), hub.file(kRepo, name)) << name;
  }
  hub.setEtags(true);
}

TEST_F(HubClientTest, ProgressIsWeightedByBytesAndACutTransferResumesWithARange) {
  // 1,000 + 99,000 bytes: after the first file and half the second, a byte-weighted fraction
  // is 0.505; weighting by files would give about 0.75.
  const std::string small(1'000, 's');
  std::string large(99'000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + 3);
  hub.addRepository(kRepo, {{"a.json", small}, {"b.safetensors", large}});
  hub.cutNextTransfer(kRepo, "b.safetensors", 49'500);
  ProgressLog firstRun;

  EXPECT_EQ(kindOf([&] { client()->snapshot(kRepo, "main", kModelPatterns, firstRun.callback()); }),
            HubError::Kind::Network);

  EXPECT_NEAR(firstRun.fractions().back(), 0.505, 0.0011);
  const fs::path partial = repoFolder() / ".b.safetensors.incomplete";
  EXPECT_EQ(readAll(partial), large.substr(0, 49'500));
  EXPECT_EQ(modeOf(partial), 0600u);
  EXPECT_FALSE(fs::exists(repoFolder() / "b.safetensors"));

  hub.clearRequests();
  ProgressLog secondRun;
  client()->snapshot(kRepo, "main", kModelPatterns, secondRun.callback());

  EXPECT_EQ(readAll(repoFolder() / "b.safetensors"), large);
  EXPECT_FALSE(fs::exists(partial));
  std::vector<std::string> ranges;
  for (const auto& request : hub.requests())
    if (request.method == "GET" && request.path.ends_with("b.safetensors")) ranges.push_back(request.range);
  EXPECT_THAT(ranges, ElementsAre("bytes=49500-"));
  EXPECT_THAT(hub.fetchedFiles(kRepo), ElementsAre("b.safetensors"));  // a.json was complete
  EXPECT_NEAR(secondRun.fractions().front(), 0.505, 0.0011);
  EXPECT_EQ(secondRun.fractions().back(), 1.0);
}

// The files a stopped snapshot left in place are no repository: the folder says so until a
// later snapshot has brought the rest, however far the first one got.
TEST_F(HubClientTest, AStoppedSnapshotIsUnfinishedUntilALaterOneBringsTheRest) {
  const struct {
    const char* name;
    std::function<void(FixtureHub&)> stop;
  } cases[] = {
      {"cut inside the second file", [](FixtureHub& h) { h.cutNextTransfer(kRepo, "b.safetensors", 500); }},
      {"refused before the second file began",
       [](FixtureHub& h) { h.failNextTransfer(kRepo, "b.safetensors", 503); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startWithEmptyCache();
    EXPECT_FALSE(hasUnfinishedSnapshot(repoFolder()));  // nothing there
    hub.addRepository(kRepo, {{"a.json", "{}"}, {"b.safetensors", std::string(2'000, 'b')}});
    c.stop(hub);
    EXPECT_THROW(client()->snapshot(kRepo, "main", kModelPatterns), HubError);
    EXPECT_TRUE(fs::exists(repoFolder() / "a.json"));
    EXPECT_TRUE(hasUnfinishedSnapshot(repoFolder()));
    EXPECT_EQ(kindOf([&] { client(kPatientIdleTimeout, true)->snapshot(kRepo, "main", kModelPatterns); }),
              HubError::Kind::OfflineMissing);

    client()->snapshot(kRepo, "main", kModelPatterns);
    EXPECT_FALSE(hasUnfinishedSnapshot(repoFolder()));
    EXPECT_EQ(client(kPatientIdleTimeout, true)->snapshot(kRepo, "main", kModelPatterns), repoFolder());
  }
  // A folder filled by other means has no record, and nothing marks it unfinished.
  TemporaryFolder copied;
  std::ofstream(copied / "config.json") << "{}";
  EXPECT_FALSE(hasUnfinishedSnapshot(copied.path()));
}

TEST_F(HubClientTest, APartialFileOfAnOlderVersionIsFetchedAgainWhole) {
  const std::string older(20'000, 'o');
  const std::string newer(30'000, 'n');
  hub.addRepository(kRepo, {{"model.safetensors", older}});
  hub.cutNextTransfer(kRepo, "model.safetensors", 5'000);
  EXPECT_EQ(kindOf([&] { client()->snapshot(kRepo, "main", kModelPatterns); }), HubError::Kind::Network);

  hub.setFile(kRepo, "model.safetensors", newer);
  hub.clearRequests();
  client()->snapshot(kRepo, "main", kModelPatterns);

  EXPECT_EQ(readAll(repoFolder() / "model.safetensors"), newer);
  for (const auto& request : hub.requests()) EXPECT_EQ(request.range, "") << request.path;
}

// Each of these answers shows the partial file to be of no use; kept, it would send every
// later attempt into the same failure.
TEST_F(HubClientTest, AnAnswerThatRulesOutAPartialFileDiscardsIt) {
  const std::string name = "model.safetensors";
  std::string bytes(40'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 5);
  struct Case {
    const char* name;
    std::function<void(FixtureHub&)> misbehave;
    HubError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"416 for a range inside the file", [&](FixtureHub& h) { h.failNextTransfer(kRepo, name, 416); },
       HubError::Kind::HttpStatus, "The model hub answered HTTP 416 for"},
      {"206 from another byte", [&](FixtureHub& h) { h.shiftNextRange(kRepo, name, -1'000); },
       HubError::Kind::InvalidResponse, "the range does not start at byte 5000"},
      // The hub stalls once the body is 20,000 bytes past the file's end: a client that waited
      // for the whole body would time out there rather than refuse it.
      {"a body longer than announced",
       [&](FixtureHub& h) {
         h.growNextTransfer(kRepo, name, 1'000'000);
         h.stallNextTransfer(kRepo, name, 35'000 + 20'000);
       },
       HubError::Kind::InvalidResponse, "the body is longer than the 40000 bytes announced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startWithEmptyCache();
    hub.addRepository(kRepo, {{name, bytes}});
    hub.cutNextTransfer(kRepo, name, 5'000);
    EXPECT_EQ(kindOf([&] { client()->snapshot(kRepo, "main", kModelPatterns); }), HubError::Kind::Network);
    const fs::path partial = repoFolder() / ".model.safetensors.incomplete";
    ASSERT_EQ(fs::file_size(partial), 5'000u);
    c.misbehave(hub);

    try {
      client()->snapshot(kRepo, "main", kModelPatterns);
      ADD_FAILURE() << "no error";
    } catch (const HubError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_THAT(error.what(), HasSubstr(c.text));
    }
    hub.releaseStall();

    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(repoFolder() / name));
    const Json record = Json::parse(readAll(repoFolder() / ".mindloom-hub" / "files.json"));
    EXPECT_FALSE(record.at("partial").contains(name));
    hub.clearRequests();
    client()->snapshot(kRepo, "main", kModelPatterns);
    EXPECT_EQ(readAll(repoFolder() / name), bytes);
    for (const auto& request : hub.requests()) EXPECT_EQ(request.range, "") << request.path;
  }
}

TEST_F(HubClientTest, RefusesFileNamesThatCouldLeaveTheRepositoryFolder) {
  const std::string unsafe[] = {
      "../escape.json",   "../../escape.json",          "sub/../../escape.json",    "/tmp/absolute.json",
      "sub\\escape.json", std::string("nul\0.json", 9), ".mindloom-hub/files.json", "./config.json",
  };
  for (const auto& name : unsafe) {
    SCOPED_TRACE(name);
    hub.addRepository(kRepo, {{"config.json", "{}"}, {name, "{\"evil\":true}"}});
    hub.clearRequests();

    EXPECT_THAT([&] { client()->snapshot(kRepo, "main", kModelPatterns); },
                ::testing::ThrowsMessage<HubError>(HasSubstr("Unsafe file name from the model hub")));

    EXPECT_EQ(hub.requests().size(), 1u);  // the list only: nothing fetched, not even config.json
    EXPECT_FALSE(fs::exists(cacheFolder() / "models" / "tiny-org" / "escape.json"));
    EXPECT_FALSE(fs::exists(cacheFolder() / "models" / "escape.json"));
  }
}

// ---- Failures

TEST_F(HubClientTest, ReportsHttpAndNetworkFailures) {
  struct Case {
    const char* name;
    std::function<void(FixtureHub&)> arrange;
    std::string repoId;
    std::string endpoint;  // empty: the fixture hub
    HubError::Kind kind;
    long status;
    const char* text;
  };
  const Case cases[] = {
      {"unknown repository", [](FixtureHub&) {}, "tiny-org/absent", "", HubError::Kind::HttpStatus, 404,
       "The model hub answered HTTP 404 for"},
      {"a file answers 500", [](FixtureHub& h) { h.failFile(kRepo, "model.safetensors", 500); }, kRepo, "",
       HubError::Kind::HttpStatus, 500, "HTTP 500"},
      {"a file answers 403 behind a redirect",
       [](FixtureHub& h) {
         h.setRedirects(true);
         h.failFile(kRepo, "tokenizer.json", 403);
       },
       kRepo, "", HubError::Kind::HttpStatus, 403, "HTTP 403"},
      {"nobody listens", [](FixtureHub&) {}, kRepo, "http://127.0.0.1:1", HubError::Kind::Network, 0,
       "Network error for http://127.0.0.1:1/api/models/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(hub);
    HubClient hubClient({.endpoint = c.endpoint.empty() ? hub.endpoint() : c.endpoint,
                         .downloadBase = cacheFolder(),
                         .idleTimeout = kPatientIdleTimeout});
    try {
      hubClient.snapshot(c.repoId, "main", kModelPatterns);
      ADD_FAILURE() << "no error";
    } catch (const HubError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.httpStatus(), c.status);
      EXPECT_THAT(error.what(), HasSubstr(c.text));
    }
    hub.setRedirects(false);
    hub.failFile(kRepo, "model.safetensors", 0);
    hub.failFile(kRepo, "tokenizer.json", 0);
  }
}

TEST_F(HubClientTest, ATransferWithoutDataForTheIdleTimeoutFails) {
  hub.stallNextTransfer(kRepo, "model.safetensors", 1'000);

  EXPECT_THAT([&] { client(kShortIdleTimeout)->snapshot(kRepo, "main", kModelPatterns); },
              ::testing::ThrowsMessage<HubError>(HasSubstr("No data received for 0.3 s from")));

  hub.releaseStall();
  EXPECT_EQ(fs::file_size(repoFolder() / ".model.safetensors.incomplete"), 1'000u);  // kept for a resume
}

TEST_F(HubClientTest, CancelStopsBeforeTheFirstRequestAndDuringATransfer) {
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(kindOf([&] { client()->snapshot(kRepo, "main", kModelPatterns, {}, stopped.get_token()); }),
            HubError::Kind::Cancelled);
  EXPECT_THAT(hub.requests(), IsEmpty());

  hub.stallNextTransfer(kRepo, "model.safetensors", 1'000);
  std::stop_source cancel;
  const auto hubClient = client();
  auto download = std::async(std::launch::async, [&] {
    return hubClient->snapshot(kRepo, "main", kModelPatterns, {}, cancel.get_token());
  });
  ASSERT_TRUE(hub.waitUntilStalled());
  cancel.request_stop();
  EXPECT_THAT([&] { download.get(); },
              ::testing::ThrowsMessage<HubError>(::testing::StrEq("Download cancelled")));
  hub.releaseStall();
}

TEST_F(HubClientTest, AnUnreadableDownloadRecordIsMovedAsideAndItsFilesFetchedAgain) {
  const std::vector<std::string> patterns = {"config.json"};
  // A record that names the file's true ETag, so that one read as valid skips the file.
  const auto recordWithSize = [&](const Json& size) {
    return Json{{"files", {{"config.json", {{"size", size}, {"etag", hub.etag(kRepo, "config.json")}}}}}}
        .dump();
  };
  const struct {
    const char* name;
    std::string record;
  } cases[] = {
      {"not JSON", R"({"files":)"},
      {"size 1e300", recordWithSize(1e300)},
      {"size -1", recordWithSize(-1)},
      {"size 1.5", recordWithSize(1.5)},
      {"size as text", recordWithSize("x")},
      {"size above 2^63", recordWithSize(18446744073709551615ULL)},
      {"files as a list", R"({"files":[{"size":1,"etag":""}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startWithEmptyCache();
    client()->snapshot(kRepo, "main", patterns);
    const fs::path stateFolder = repoFolder() / ".mindloom-hub";
    std::ofstream(stateFolder / "files.json", std::ios::trunc) << c.record;
    hub.clearRequests();
    mindloom::testing::LogCapture log;

    client()->snapshot(kRepo, "main", patterns);

    EXPECT_THAT(hub.fetchedFiles(kRepo), ElementsAre("config.json"));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(stateFolder))
      if (entry.path().filename().string().starts_with("files.json.unreadable-"))
        aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readAll(aside[0]), c.record);
    const auto errors = log.messages("ziz.mindloom.hub/client", spdlog::level::err);
    ASSERT_FALSE(errors.empty());
    EXPECT_THAT(errors[0], ::testing::StartsWith("Failed to load download record: "));
    // The record written afresh serves the next snapshot.
    hub.clearRequests();
    client()->snapshot(kRepo, "main", patterns);
    EXPECT_THAT(hub.fetchedFiles(kRepo), IsEmpty());
  }
}

// ---- Offline

TEST_F(HubClientTest, OfflineAnswersFromTheCacheWithoutRequests) {
  struct Case {
    const char* name;
    std::function<void(HubClientTest&)> arrange;
    bool available;
  };
  const Case cases[] = {
      {"downloaded before", [](HubClientTest& t) { t.client()->snapshot(kRepo, "main", kModelPatterns); },
       true},
      {"nothing in the cache", [](HubClientTest&) {}, false},
      {"a downloaded file removed since",
       [](HubClientTest& t) {
         t.client()->snapshot(kRepo, "main", kModelPatterns);
         fs::remove(t.repoFolder() / "model.safetensors");
       },
       false},
      {"files put there by hand",
       [](HubClientTest& t) {
         fs::create_directories(t.repoFolder());
         std::ofstream(t.repoFolder() / "config.json") << "{}";
       },
       true},
      {"only files of other kinds",
       [](HubClientTest& t) {
         fs::create_directories(t.repoFolder());
         std::ofstream(t.repoFolder() / "README.md") << "# readme";
         std::ofstream(t.repoFolder() / ".model.safetensors.incomplete") << "partial";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startWithEmptyCache();
    c.arrange(*this);
    hub.clearRequests();
    const auto offline = client(kPatientIdleTimeout, true);
    if (c.available) {
      EXPECT_EQ(offline->snapshot(kRepo, "main", kModelPatterns), repoFolder());
    } else {
      EXPECT_THAT(
          [&] { offline->snapshot(kRepo, "main", kModelPatterns); },
          ::testing::ThrowsMessage<HubError>(::testing::StrEq(
              "Model tiny-org/tiny-model is not in the local model cache, and the model hub is offline")));
    }
    EXPECT_THAT(hub.requests(), IsEmpty());
  }
}

// ---- One transfer per repository

TEST_F(HubClientTest, ASecondCallerWaitsForTheFirstAndFindsTheFilesPresent) {
  auto waiter = std::make_shared<LogLineWaiter>("Waiting for another transfer into");
  ScopedLogSink sink(waiter);
  auto secondWaits = waiter->seen();
  hub.stallNextTransfer(kRepo, "model.safetensors", 1'000);
  // Two clients, as the model manager and the model loader each have their own.
  const auto managerClient = client();
  const auto loaderClient = client();

  auto first =
      std::async(std::launch::async, [&] { return managerClient->snapshot(kRepo, "main", kModelPatterns); });
  ASSERT_TRUE(hub.waitUntilStalled());
  auto second =
      std::async(std::launch::async, [&] { return loaderClient->snapshot(kRepo, "main", kModelPatterns); });
  ASSERT_EQ(secondWaits.wait_for(10s), std::future_status::ready);
  hub.releaseStall();

  EXPECT_EQ(first.get(), repoFolder());
  EXPECT_EQ(second.get(), repoFolder());
  auto fetched = hub.fetchedFiles(kRepo);
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(std::adjacent_find(fetched.begin(), fetched.end()), fetched.end()) << "a file was fetched twice";
  EXPECT_EQ(readAll(repoFolder() / "model.safetensors"), hubBytes("model.safetensors"));
}

TEST_F(HubClientTest, AnotherProcessHoldingTheRepositoryIsWaitedForOrCancelled) {
  for (const bool cancelWhileWaiting : {false, true}) {
    SCOPED_TRACE(cancelWhileWaiting ? "cancelled while waiting" : "released");
    startWithEmptyCache();
    hub.clearRequests();
    // flock locks of separate open() calls exclude each other as those of two processes do.
    fs::create_directories(repoFolder() / ".mindloom-hub");
    const int otherProcess =
        ::open((repoFolder() / ".mindloom-hub" / "lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(otherProcess, 0);
    ASSERT_EQ(::flock(otherProcess, LOCK_EX), 0);
    auto waiter = std::make_shared<LogLineWaiter>("Waiting for another transfer into");
    ScopedLogSink sink(waiter);
    auto waiting = waiter->seen();
    std::stop_source cancel;
    const auto hubClient = client();

    auto download = std::async(std::launch::async, [&] {
      return hubClient->snapshot(kRepo, "main", kModelPatterns, {}, cancel.get_token());
    });
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_THAT(hub.requests(), IsEmpty());
    if (cancelWhileWaiting) {
      cancel.request_stop();
      EXPECT_EQ(kindOf([&] { download.get(); }), HubError::Kind::Cancelled);
      EXPECT_THAT(hub.requests(), IsEmpty());
    } else {
      ::flock(otherProcess, LOCK_UN);
      EXPECT_EQ(download.get(), repoFolder());
      EXPECT_EQ(readAll(repoFolder() / "config.json"), hubBytes("config.json"));
    }
    ::close(otherProcess);
  }
}

}  // namespace
}  // namespace mindloom::platform::hub
