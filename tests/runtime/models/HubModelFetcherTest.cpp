/*
 * Exercises HubModelFetcher against an in-process FixtureHub: a fetch copies a repository into
 * <cache>/models/<repository id> and returns that folder, and a later fetcher over the same cache
 * serves it with the hub gone. Failures surface as HubError kinds, which kindOf extracts, so each
 * test compares kinds rather than messages. The optional report callback is watched for its
 * transfer, finish, failure and stop phases. The last test stalls a transfer mid-file to check
 * that cancel, close and a caller's stop_token keep a partial file that the next fetch resumes
 * with an HTTP Range request.
 */
#include "runtime/models/HubModelFetcher.h"

#include <gmock/gmock.h>

#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/hub/HubEndpoint.h"
#include "platform/hub/HubError.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/FixtureHub.h"
#include "tests/fixtures/ScopedEnvironment.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "vectorstore/TextEmbedder.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using platform::hub::HubError;
using testing::FixtureHub;
using ::testing::FloatEq;
using ::testing::Pointwise;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;

const std::string kRepo = "tiny-org/tiny-embedding";

// Reads the whole file as raw bytes, with no newline translation, so it can be compared byte for
// byte with what the hub served.
std::string readAll(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Runs call and returns the kind of the HubError it throws; exceptions of other types pass
// straight through. When nothing is thrown the test fails here, so returning InvalidResponse
// cannot let a caller pass, even one that expected that kind.
HubError::Kind kindOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const HubError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no HubError";
  return HubError::Kind::InvalidResponse;
}

class HubModelFetcherTest : public ::testing::Test {
 protected:
  // Scopes the hub endpoint environment variable to each test.
  ScopedEnvironment m_noEndpointOverride{platform::hub::kHubEndpointVariable};
  // Fresh cache root per test; fetched repositories appear beneath it as models/<repository id>.
  TemporaryFolder m_caches;
};

TEST_F(HubModelFetcherTest, FetchesTheModelFilesIntoTheCacheAndServesThemOffline) {
  std::string endpoint;
  {
    // The hub lives only in this block, so once it is destroyed the offline fetcher below has no
    // server to reach.
    FixtureHub hub;
    hub.addRepository(kRepo, testing::tinyModelRepositoryFiles());
    endpoint = hub.endpoint();
    HubModelFetcher fetcher(endpoint, m_caches.path());

    const fs::path folder = fetcher.fetch(kRepo);
    EXPECT_EQ(folder, m_caches / "models" / kRepo);
    EXPECT_EQ(readAll(folder / "tokenizer.json"), hub.file(kRepo, "tokenizer.json"));
    EXPECT_TRUE(fs::exists(folder / "vocab.txt"));
    EXPECT_FALSE(fs::exists(folder / "pytorch_model.bin"));
    // Pins how many files one fetch of the fixture repository requests, so a change in which files
    // are fetched shows up here.
    EXPECT_EQ(hub.fetchedFiles(kRepo).size(), 7u);
  }

  // The hub is gone: the cached copy serves; a repository never fetched cannot.
  HubModelFetcher offline(endpoint, m_caches.path());
  EXPECT_EQ(offline.fetch(kRepo), m_caches / "models" / kRepo);
  // With neither a hub nor a cached copy, the error is Network, the kind the cached repository
  // above got past.
  EXPECT_EQ(kindOf([&] { offline.fetch("tiny-org/never-fetched"); }), HubError::Kind::Network);
}

// The store's default embedding model, as a fresh install gets it: from the hub, once.
TEST_F(HubModelFetcherTest, TheStoresEmbedderGetsItsDefaultModelFromTheHub) {
  TemporaryFolder written;
  // Writes a Model2Vec model to disk and loads each of its files into the map the hub will serve.
  testing::writeModel2VecModel(written.path(), testing::tinyEmbeddingModel());
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(written.path()))
    files[entry.path().filename().string()] = readAll(entry.path());
  // The default source's description serves as the repository id, so the hub holds exactly what
  // the embedder asks for.
  const std::string defaultId = semblant::SemblantModelSource::defaultSource().description();
  FixtureHub hub;
  hub.addRepository(defaultId, files);

  semblant::TextEmbedder embedder(semblant::SemblantModelSource::defaultSource(),
                                  std::make_shared<HubModelFetcher>(hub.endpoint(), m_caches.path()));
  EXPECT_EQ(embedder.dimension(), 4);
  EXPECT_THAT(embedder.embed(std::string("The cat")), Pointwise(FloatEq(), {2, 2, 0, 1}));
  // A request count equal to the file count means that no file was fetched twice across
  // construction, dimension and embed.
  EXPECT_THAT(hub.fetchedFiles(defaultId), ::testing::SizeIs(files.size())) << "each file once";
}

TEST_F(HubModelFetcherTest, RefusesUnsafeEndpointsAndRepositoryIds) {
  // The plain http endpoint is refused with InvalidEndpoint, whether the constructor or fetch
  // throws, since both run inside the lambda.
  EXPECT_EQ(kindOf([&] { HubModelFetcher("http://hub.example.org", m_caches.path()).fetch(kRepo); }),
            HubError::Kind::InvalidEndpoint);
  FixtureHub hub;
  HubModelFetcher fetcher(hub.endpoint(), m_caches.path());
  // An id with a parent-directory step is rejected as InvalidRepositoryId.
  EXPECT_EQ(kindOf([&] { fetcher.fetch("../escape"); }), HubError::Kind::InvalidRepositoryId);
  // An HTTP refusal is an answer, not a lost network: no fallback hides it.
  hub.addRepository(kRepo, {{"config.json", "{}"}});
  hub.failFile(kRepo, "config.json", 500);
  EXPECT_EQ(kindOf([&] { fetcher.fetch(kRepo); }), HubError::Kind::HttpStatus);
}

// What the download overlay learns of a fetch: transfers with their progress, the end, and
// every failure; a repository already complete shows no download at all.
TEST_F(HubModelFetcherTest, ReportsATransferItsProgressAndItsEnd) {
  FixtureHub hub;
  // The repository holds 2 bytes of config and 40'000 bytes of weights.
  hub.addRepository(kRepo, {{"config.json", "{}"}, {"model.safetensors", std::string(40'000, 'w')}});
  std::mutex mutex;
  std::vector<ModelFetchReport> reports;
  // The callback appends under a lock, so reports from a thread other than the test's are recorded
  // safely.
  HubModelFetcher fetcher(hub.endpoint(), m_caches.path(), [&](const ModelFetchReport& report) {
    std::lock_guard lock(mutex);
    reports.push_back(report);
  });
  fetcher.fetch(kRepo);
  ASSERT_GE(reports.size(), 2u);
  for (const auto& report : reports) EXPECT_EQ(report.repositoryId, kRepo);
  EXPECT_EQ(reports.front().phase, ModelFetchReport::Phase::Transferring);
  // The first report arrives mid-transfer, before the fraction reaches 1.
  EXPECT_LT(reports.front().fraction, 1.0);
  EXPECT_EQ(reports.back().phase, ModelFetchReport::Phase::Finished);

  reports.clear();
  fetcher.fetch(kRepo);  // nothing left to bring
  EXPECT_TRUE(reports.empty());

  // With every file already cached the fetch still reaches the hub, so the refused config.json
  // fails it with exactly one Failed report.
  hub.failFile(kRepo, "config.json", 500);
  EXPECT_EQ(kindOf([&] { fetcher.fetch(kRepo); }), HubError::Kind::HttpStatus);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].phase, ModelFetchReport::Phase::Failed);
  // The Failed report carries the thrown exception as an exception_ptr, which rethrows with the
  // same kind.
  EXPECT_EQ(kindOf([&] { std::rethrow_exception(reports[0].error); }), HubError::Kind::HttpStatus);
}

// Cancel, and the caller's own stop, end the fetch that runs and keep its bytes for the next
// one; close, at quit, also refuses every later fetch without a request. Only the caller's stop
// (an import paused while it waits for its model) is no failure to show.
TEST_F(HubModelFetcherTest, CancelCloseAndTheCallersStopEndARunningFetchWhoseBytesTheNextOneResumes) {
  // The three ways a running fetch is ended, each paired with the last phase it must report.
  enum class Way { Cancel, Close, CallersStop };
  const struct {
    const char* name;
    Way way;
    ModelFetchReport::Phase lastReport;
  } cases[] = {
      {"cancel", Way::Cancel, ModelFetchReport::Phase::Failed},
      {"close", Way::Close, ModelFetchReport::Phase::Failed},
      {"the caller's stop", Way::CallersStop, ModelFetchReport::Phase::Stopped},
  };
  const std::string weights(40'000, 'w');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder caches;
    FixtureHub hub;
    hub.addRepository(kRepo, {{"config.json", "{}"}, {"model.safetensors", weights}});
    // The weights transfer stalls until releaseStall, which holds the fetch mid-file; the check
    // below expects at most 1'000 bytes before the stall.
    hub.stallNextTransfer(kRepo, "model.safetensors", 1'000);
    // Set once bytes of the weights are in the partial file: a report follows a write.
    std::promise<void> bytesKept;
    // Guards set_value, which throws if a promise is satisfied twice.
    bool kept = false;
    std::mutex mutex;
    std::vector<ModelFetchReport::Phase> phases;
    HubModelFetcher fetcher(hub.endpoint(), caches.path(), [&](const ModelFetchReport& report) {
      {
        std::lock_guard lock(mutex);
        phases.push_back(report.phase);
      }
      // Total bytes are 2 for config.json plus 40'000 for the weights, so fraction * 40'002 > 2
      // means weights bytes have arrived; for example, fraction 0.01 is about 400 bytes, already
      // past the config's 2.
      if (!kept && report.fraction * 40'002 > 2) {
        kept = true;
        bytesKept.set_value();
      }
    });
    std::stop_source callersStop;
    // The fetch runs on its own thread, so the test thread can end it while it is stalled.
    auto fetch =
        std::async(std::launch::async, [&] { return fetcher.fetch(kRepo, callersStop.get_token()); });
    bytesKept.get_future().wait();
    switch (c.way) {
      case Way::Cancel:
        fetcher.cancel();
        break;
      case Way::Close:
        fetcher.close();
        break;
      case Way::CallersStop:
        callersStop.request_stop();
        break;
    }
    // Each of the three ways ends the running fetch with Cancelled, even the one reported as
    // Stopped rather than Failed.
    EXPECT_EQ(kindOf([&] { fetch.get(); }), HubError::Kind::Cancelled);
    // Frees the stalled transfer on the hub's side.
    hub.releaseStall();
    {
      std::lock_guard lock(mutex);
      ASSERT_FALSE(phases.empty());
      EXPECT_EQ(phases.back(), c.lastReport);
    }
    // The kept bytes sit in a hidden .<name>.incomplete file beside where the finished file goes.
    const fs::path partial = caches / "models" / kRepo / ".model.safetensors.incomplete";
    const auto keptBytes = fs::file_size(partial);
    EXPECT_GT(keptBytes, 0u);
    EXPECT_LE(keptBytes, 1'000u);

    // Drops the first fetch's requests so that only the next fetch's requests are inspected.
    hub.clearRequests();
    if (c.way == Way::Close) {
      // A closed fetcher refuses at once and sends no request to the hub.
      EXPECT_EQ(kindOf([&] { fetcher.fetch(kRepo); }), HubError::Kind::Cancelled);
      EXPECT_TRUE(hub.requests().empty());
      continue;
    }
    fetcher.fetch(kRepo);
    EXPECT_EQ(readAll(caches / "models" / kRepo / "model.safetensors"), weights);
    bool resumed = false;
    // The last GET for the weights decides the result: it must ask for bytes from the kept size
    // onward, so kept bytes of 1000 give a range of bytes=1000-.
    for (const auto& request : hub.requests())
      if (request.method == "GET" && request.path.ends_with("model.safetensors"))
        resumed = request.range == "bytes=" + std::to_string(keptBytes) + "-";
    EXPECT_TRUE(resumed);
  }
}

}  // namespace
}  // namespace mindloom
