#include "runtime/HubModelFetcher.h"

#include <gmock/gmock.h>

#include <fstream>
#include <iterator>
#include <map>

#include "platform/hub/HubEndpoint.h"
#include "platform/hub/HubError.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/FixtureHub.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/runtime/RuntimeTestSupport.h"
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

std::string readAll(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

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
  ScopedEnvironment m_noEndpointOverride{platform::hub::kHubEndpointVariable};
  TemporaryFolder m_caches;
};

TEST_F(HubModelFetcherTest, FetchesTheModelFilesIntoTheCacheAndServesThemOffline) {
  std::string endpoint;
  {
    FixtureHub hub;
    hub.addRepository(kRepo, testing::tinyModelRepositoryFiles());
    endpoint = hub.endpoint();
    HubModelFetcher fetcher(endpoint, m_caches.path());

    const fs::path folder = fetcher.fetch(kRepo);
    EXPECT_EQ(folder, m_caches / "models" / kRepo);
    EXPECT_EQ(readAll(folder / "tokenizer.json"), hub.file(kRepo, "tokenizer.json"));
    EXPECT_TRUE(fs::exists(folder / "vocab.txt"));
    EXPECT_FALSE(fs::exists(folder / "pytorch_model.bin"));
    EXPECT_EQ(hub.fetchedFiles(kRepo).size(), 7u);
  }

  // The hub is gone: the cached copy serves; a repository never fetched cannot.
  HubModelFetcher offline(endpoint, m_caches.path());
  EXPECT_EQ(offline.fetch(kRepo), m_caches / "models" / kRepo);
  EXPECT_EQ(kindOf([&] { offline.fetch("tiny-org/never-fetched"); }), HubError::Kind::Network);
}

// The store's default embedding model, as a fresh install gets it: from the hub, once.
TEST_F(HubModelFetcherTest, TheStoresEmbedderGetsItsDefaultModelFromTheHub) {
  TemporaryFolder written;
  testing::writeModel2VecModel(written.path(), testing::tinyEmbeddingModel());
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(written.path()))
    files[entry.path().filename().string()] = readAll(entry.path());
  const std::string defaultId = semblant::SemblantModelSource::defaultSource().description();
  FixtureHub hub;
  hub.addRepository(defaultId, files);

  semblant::TextEmbedder embedder(semblant::SemblantModelSource::defaultSource(),
                                  std::make_shared<HubModelFetcher>(hub.endpoint(), m_caches.path()));
  EXPECT_EQ(embedder.dimension(), 4);
  EXPECT_THAT(embedder.embed(std::string("The cat")), Pointwise(FloatEq(), {2, 2, 0, 1}));
  EXPECT_THAT(hub.fetchedFiles(defaultId), ::testing::SizeIs(files.size())) << "each file once";
}

TEST_F(HubModelFetcherTest, RefusesUnsafeEndpointsAndRepositoryIds) {
  EXPECT_EQ(kindOf([&] { HubModelFetcher("http://hub.example.org", m_caches.path()).fetch(kRepo); }),
            HubError::Kind::InvalidEndpoint);
  FixtureHub hub;
  HubModelFetcher fetcher(hub.endpoint(), m_caches.path());
  EXPECT_EQ(kindOf([&] { fetcher.fetch("../escape"); }), HubError::Kind::InvalidRepositoryId);
  // An HTTP refusal is an answer, not a lost network: no fallback hides it.
  hub.addRepository(kRepo, {{"config.json", "{}"}});
  hub.failFile(kRepo, "config.json", 500);
  EXPECT_EQ(kindOf([&] { fetcher.fetch(kRepo); }), HubError::Kind::HttpStatus);
}

}  // namespace
}  // namespace mindloom
