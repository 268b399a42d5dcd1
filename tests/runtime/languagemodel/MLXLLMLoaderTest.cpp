/*
 * Tests MLXLLMLoader against a tiny chat model in the temporary caches folder and a fixture hub
 * that records every request. SetUp writes the fixture hub's endpoint into the settings file, and
 * fillCache() writes the model as a finished download leaves it. Concurrent-load tests hold the
 * first load open through test seams until a second caller is waiting. The tests cover error
 * texts, offline loading and cache validation, identifier checks, concurrent loads, unloading,
 * message role mapping, tool-call rendering, and streaming with stops and destruction. Tests that
 * check the hub expect no requests, and info-level logs must never carry message text.
 */
#include "runtime/languagemodel/MLXLLMLoader.h"

#include <gmock/gmock.h>

#include <fstream>
#include <future>
#include <latch>
#include <stop_token>

#include "platform/base/Logging.h"
#include "platform/files/AppPaths.h"
#include "platform/hub/HubError.h"
#include "platform/inference/InferenceError.h"
#include "platform/llm/LanguageModel.h"
#include "runtime/languagemodel/MLXError.h"
#include "runtime/models/UserDefaults.h"
#include "tests/fixtures/FixtureHub.h"
#include "tests/fixtures/HeldModelLoad.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/ScopedEnvironment.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/TinyChatModelFixture.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;
using ::testing::Property;
using ::testing::SizeIs;
using ::testing::Throws;
using ::testing::ThrowsMessage;

constexpr const char* kLogger = "ziz.mindloom.llm.loader/loader";
constexpr const char* kModelId = "tiny-org/Tiny-Chat";

// Each factory must give its kind and its exact what() text; other code and tests match on these
// texts.
TEST(MLXErrorTest, DescribesEveryCase) {
  const struct {
    MLXError error;
    MLXError::Kind kind;
    const char* text;
  } cases[] = {
      {MLXError::modelLoadFailed("disk full"), MLXError::Kind::ModelLoadFailed,
       "Model load failed: disk full"},
      {MLXError::inferenceError("bad token"), MLXError::Kind::InferenceError, "Inference error: bad token"},
      {MLXError::modelNotLoaded(), MLXError::Kind::ModelNotLoaded, "Model not loaded"},
      {MLXError::modelNotConfigured(), MLXError::Kind::ModelNotConfigured,
       "Model not configured, please call setCurrentModelId to set model ID first"},
      {MLXError::tokenizationError(), MLXError::Kind::TokenizationError, "Tokenization error"},
      {MLXError::unsupportedModel(), MLXError::Kind::UnsupportedModel, "Unsupported model format"},
      {MLXError::memoryError(), MLXError::Kind::MemoryError, "Insufficient memory"},
      {MLXError::concurrentLoadFailed(), MLXError::Kind::ConcurrentLoadFailed,
       "Concurrent load failed, model is being loaded by another task"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
  }
}

// A request without tools.
LLMRequest request(std::vector<LLMMessage> messages, std::int64_t maxTokens, float temperature, float topP) {
  return {.messages = std::move(messages),
          .tools = std::nullopt,
          .maxTokens = maxTokens,
          .temperature = temperature,
          .topP = topP};
}

// Matches any MLXError of the given kind, whatever its message.
auto mlxError(MLXError::Kind kind) { return Throws<MLXError>(Property(&MLXError::kind, kind)); }

class MLXLLMLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the hub endpoint at m_hub, so any hub traffic the loader attempted would show up in
    // m_hub.requests().
    UserDefaults(platform::files::AppPaths::settingsFile()).setText(kHubEndpointKey, m_hub.endpoint());
    testing::TemporaryFolder model;
    // The model files are written to a throwaway folder and read back, so the hub can serve them
    // as a repository; the cache stays empty until fillCache().
    testing::writeTinyChatModel(model.path());
    m_modelFiles = testing::repositoryFiles(model.path());
  }

  // The cache folder path follows the id's owner and name parts below caches/models.
  fs::path cacheFolder(const std::string& id = kModelId) const {
    return platform::files::AppPaths::cachesFolder() / "models" / id;
  }
  // The tiny model in the local cache, as a finished download leaves it.
  void fillCache(const std::string& id = kModelId) const {
    fs::create_directories(cacheFolder(id));
    testing::writeTinyChatModel(cacheFolder(id));
  }
  MLXLLMLoader::Settings settings() const {
    return {.cachesFolder = {}, .pollInterval = std::chrono::milliseconds(1), .threadCount = 1};
  }

  // Two ensureLoaded() calls on one loader: the first holds its load until the second is
  // waiting for it, then goes on. Returns both calls' futures.
  struct TwoLoads {
    std::future<void> first;
    std::future<void> second;
  };
  // The first call starts and then blocks in onLoadStarted. Only after m_loadStarted fires is the
  // second call made, so it is certain to find a load running. The first load is released only
  // once the second call has counted down `waiting`. Without this order, the second call could
  // arrive after the load had finished and never wait at all.
  TwoLoads startTwoLoads(MLXLLMLoader& loader, std::latch& waiting) {
    loader.setCurrentModelId(kModelId);
    TwoLoads loads;
    loads.first = std::async(std::launch::async, [&loader] { loader.ensureLoaded(); });
    m_loadStarted.get_future().wait();
    loads.second = std::async(std::launch::async, [&loader] { loader.ensureLoaded(); });
    waiting.wait();
    m_releaseLoad.count_down();
    return loads;
  }
  // onLoadStarted signals the test and then holds the load open on m_releaseLoad; onWaitForLoad
  // counts each caller that waits on a running load.
  MLXLLMLoader::Settings countingWaits(std::latch& waiting) const {
    MLXLLMLoader::Settings loaderSettings = settings();
    loaderSettings.testSeams.onWaitForLoad = [&waiting] { waiting.count_down(); };
    loaderSettings.testSeams.onLoadStarted = [this] {
      m_loadStarted.set_value();
      m_releaseLoad.wait();
    };
    return loaderSettings;
  }

  testing::TemporaryAppFolders m_folders;
  testing::ScopedEnvironment m_noEndpointOverride{"MINDLOOM_HUB_ENDPOINT"};
  testing::FixtureHub m_hub;
  std::map<std::string, std::string> m_modelFiles;
  testing::LogCapture m_log;
  // These are mutable because the const countingWaits() installs seams that set and wait on them.
  // The promise can be set only once, so each test can hold one load this way.
  mutable std::promise<void> m_loadStarted;
  mutable std::latch m_releaseLoad{1};
};

TEST_F(MLXLLMLoaderTest, FailsEveryOperationUntilConfigured) {
  MLXLLMLoader loader(settings());
  EXPECT_THAT(
      [&] { loader.ensureLoaded(); },
      ThrowsMessage<MLXError>("Model not configured, please call setCurrentModelId to set model ID first"));
  EXPECT_THAT(
      [&] {
        loader.complete(request({{"user", "hi"}}, 10, 0.3f, 0.9f), {});
      },
      mlxError(MLXError::Kind::ModelNotConfigured));
  std::promise<std::exception_ptr> finished;
  // startStream does not throw for this; it reports the failure through onFinished and logs it at
  // error level.
  loader.startStream(
      request({}, 10, 0.6f, 0.95f),
      {.onPiece = {}, .onFinished = [&](std::exception_ptr error) { finished.set_value(error); }}, {});
  EXPECT_THAT([&] { std::rethrow_exception(finished.get_future().get()); },
              mlxError(MLXError::Kind::ModelNotConfigured));
  EXPECT_THAT(
      m_log.messages(kLogger, spdlog::level::err),
      Contains(
          "generateStream error: Model not configured, please call setCurrentModelId to set model ID first"));
  EXPECT_FALSE(loader.isLoaded());
}

TEST_F(MLXLLMLoaderTest, LoadsAValidCacheFolderOfflineWithoutTheHub) {
  fillCache();
  MLXLLMLoader loader(settings());
  loader.setCurrentModelId(kModelId);
  loader.ensureLoaded();
  EXPECT_TRUE(loader.isLoaded());
  EXPECT_TRUE(loader.isLoadedFromCache());
  EXPECT_NE(loader.modelContainer(), nullptr);
  // A valid cache is loaded offline, without a single hub request.
  EXPECT_THAT(m_hub.requests(), IsEmpty());
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::info),
              Contains(std::string("✅ LLM model loaded from local cache (offline mode): ") + kModelId));
}

// Names and extensions compare in lower case, and the library finds the files the same way, so
// such a folder loads without the hub. The three findings are logged for every folder.
TEST_F(MLXLLMLoaderTest, LoadsACacheFolderWhoseNamesDifferInLetterCaseOffline) {
  // The loader's logger, made here when no loader has made it yet in this process.
  const auto logger = platform::makeLogger("ziz.mindloom.llm.loader", "loader");
  ASSERT_EQ(logger->name(), kLogger);
  // Debug level is needed for the cache-validation line. The level is set back to info at the end,
  // because the logger outlives this test.
  logger->set_level(spdlog::level::debug);
  const struct {
    const char* name;
    const char* from;
    const char* to;
  } cases[] = {
      {"config name in capitals", "config.json", "CONFIG.JSON"},
      {"extension in mixed case", "model.safetensors", "model.SafeTensors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cacheFolder());
    fillCache();
    // Each case renames one file, so only its letter case differs from what the model writes.
    fs::rename(cacheFolder() / c.from, cacheFolder() / c.to);
    m_log.clear();
    MLXLLMLoader loader(settings());
    loader.setCurrentModelId(kModelId);
    loader.ensureLoaded();
    EXPECT_TRUE(loader.isLoadedFromCache());
    EXPECT_THAT(m_log.messages(kLogger, spdlog::level::debug),
                Contains("Local cache validation - config: true, weights: true, valid: true"));
  }
  EXPECT_THAT(m_hub.requests(), IsEmpty());

  // Removing the weights from the same folder makes validation fail, and the log then shows
  // weights false.
  fs::remove(cacheFolder() / "model.SafeTensors");
  m_log.clear();
  MLXLLMLoader loader(settings());
  // validateLocalCache is called directly, with no model id set on this loader.
  EXPECT_FALSE(loader.validateLocalCache(cacheFolder()));
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::debug),
              Contains("Local cache validation - config: true, weights: false, valid: false"));
  logger->set_level(spdlog::level::info);
}

// The cache folder is checked by the same rule as the model manager's (ModelFolderValidation).
// None of these folders is loaded, and none sends the loader to the hub: a download is the
// user's to start.
TEST_F(MLXLLMLoaderTest, NeverLoadsNorDownloadsAnUnusableCacheFolder) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"no folder", [](const fs::path& folder) { fs::remove_all(folder); }},
      {"no weights", [](const fs::path& folder) { fs::remove(folder / "model.safetensors"); }},
      {"config.json not JSON",
       [](const fs::path& folder) { std::ofstream(folder / "config.json") << "{not json"; }},
      {"weights under another extension",
       [](const fs::path& folder) { fs::rename(folder / "model.safetensors", folder / "model.bin"); }},
      {"a download cancelled before its tokenizer",
       [](const fs::path& folder) {
         // Without the tokenizer, and with a bookkeeping file marked unfinished, the folder looks
         // like a download that was cut short.
         fs::remove(folder / "tokenizer.json");
         fs::create_directories(folder / ".mindloom-hub");
         std::ofstream(folder / ".mindloom-hub" / "files.json")
             << R"({"files": {}, "partial": {}, "unfinished": true})";
       }},
      {"a download stopped after its last file, before it was marked finished",
       [](const fs::path& folder) {
         // Even with every model file present, the "unfinished" marker alone makes the folder
         // unusable.
         fs::create_directories(folder / ".mindloom-hub");
         std::ofstream(folder / ".mindloom-hub" / "files.json")
             << R"({"files": {}, "partial": {}, "unfinished": true})";
       }},
  };
  // The hub holds a full copy of the model, so a loader that fell back to downloading would show
  // up in its requests.
  m_hub.addRepository(kModelId, m_modelFiles);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cacheFolder());
    fillCache();
    c.damage(cacheFolder());
    m_log.clear();
    MLXLLMLoader loader(settings());
    loader.setCurrentModelId(kModelId);
    // Each damaged folder gives ModelNotLoaded, leaves the loader neither loaded nor loading,
    // makes loadModel return null, and fails a stream the same way.
    EXPECT_THAT([&] { loader.ensureLoaded(); }, mlxError(MLXError::Kind::ModelNotLoaded));
    EXPECT_FALSE(loader.isLoaded());
    EXPECT_FALSE(loader.isLoading());
    EXPECT_EQ(loader.loadModel(kModelId), nullptr);
    std::promise<std::exception_ptr> finished;
    loader.startStream(
        request({{"user", "hi"}}, 10, 0.6f, 0.95f),
        {.onPiece = {}, .onFinished = [&](std::exception_ptr error) { finished.set_value(error); }}, {});
    EXPECT_THAT([&] { std::rethrow_exception(finished.get_future().get()); },
                mlxError(MLXError::Kind::ModelNotLoaded));
    EXPECT_THAT(m_hub.requests(), IsEmpty());
    EXPECT_THAT(m_log.messages(kLogger, spdlog::level::info),
                Contains(std::string("Local cache is invalid or does not exist: ") + cacheFolder().string()));
  }
}

TEST_F(MLXLLMLoaderTest, AFailedLoadLetsTheNextCallRetryOnceTheModelIsThere) {
  MLXLLMLoader loader(settings());
  loader.setCurrentModelId(kModelId);
  // With nothing cached yet, the first call fails as not loaded.
  EXPECT_THAT([&] { loader.ensureLoaded(); }, mlxError(MLXError::Kind::ModelNotLoaded));
  fillCache();
  // An empty tokenizer config leaves no chat template, so the load itself fails, this time with
  // the "Model load failed" text.
  std::ofstream(cacheFolder() / "tokenizer_config.json") << "{}";  // no chat template
  EXPECT_THAT([&] { loader.ensureLoaded(); }, ThrowsMessage<MLXError>(HasSubstr("Model load failed: ")));
  EXPECT_FALSE(loader.isLoading());
  EXPECT_FALSE(loader.isLoaded());
  // After a failed load neither flag stays set, so this call starts a fresh load from the
  // rewritten cache.
  fillCache();
  loader.ensureLoaded();
  EXPECT_TRUE(loader.isLoaded());
  EXPECT_THAT(m_hub.requests(), IsEmpty());
}

TEST_F(MLXLLMLoaderTest, KeepsIdentifiersThatAreNoRepositoryOutOfTheFileSystem) {
  MLXLLMLoader loader(settings());
  const auto root = platform::files::AppPaths::cachesFolder() / "models";
  EXPECT_THAT(loader.localCacheFolder(kModelId), Optional(root / "tiny-org" / "Tiny-Chat"));
  // Parent steps, absolute paths, the wrong number of parts, spaces, backslashes and the empty id
  // are all rejected before any path is built.
  for (const char* id : {"..", "../../etc", "owner/..", "owner/../../x", "/etc/passwd", "owner/name/extra",
                         "owner", "owner/na me", "owner\\name", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(loader.localCacheFolder(id), std::nullopt);
    EXPECT_EQ(loader.loadModel(id), nullptr);
    loader.setCurrentModelId(id);
    // ensureLoaded reports these ids as ModelLoadFailed, not ModelNotLoaded.
    EXPECT_THAT([&] { loader.ensureLoaded(); }, mlxError(MLXError::Kind::ModelLoadFailed));
  }
  EXPECT_THAT(m_hub.requests(), IsEmpty()) << "nothing was asked of the hub for a bad identifier";
  // The escaping id "owner/../../x" must not have created anything beside the caches folder.
  EXPECT_FALSE(fs::exists(platform::files::AppPaths::cachesFolder().parent_path() / "x"));
}

TEST_F(MLXLLMLoaderTest, ASecondCallerWaitsForTheRunningLoad) {
  fillCache();
  std::latch waiting(1);
  MLXLLMLoader loader(countingWaits(waiting));
  TwoLoads loads = startTwoLoads(loader, waiting);
  // Both calls succeed; the second gets the model the first loaded and logs it as loaded by
  // another task.
  loads.first.get();
  loads.second.get();
  EXPECT_TRUE(loader.isLoaded());
  const auto info = m_log.messages(kLogger, spdlog::level::info);
  EXPECT_THAT(info, Contains("LLM model is currently loading, waiting..."));
  EXPECT_THAT(info, Contains(std::string("LLM model loaded by another task: ") + kModelId));
}

TEST_F(MLXLLMLoaderTest, ASecondCallerFailsWhenTheLoadItWaitedForFails) {
  fillCache();
  std::ofstream(cacheFolder() / "tokenizer_config.json") << "{}";  // no chat template: cannot load
  std::latch waiting(1);
  MLXLLMLoader loader(countingWaits(waiting));
  TwoLoads loads = startTwoLoads(loader, waiting);
  // The first caller sees the load's own error. The waiting caller gets ConcurrentLoadFailed
  // instead of retrying the load itself.
  EXPECT_THAT([&] { loads.first.get(); }, ThrowsMessage<MLXError>(HasSubstr("no chat template")));
  EXPECT_THAT([&] { loads.second.get(); }, mlxError(MLXError::Kind::ConcurrentLoadFailed));
  // A failed load leaves no caller stuck waiting and the loader not loading.
  EXPECT_FALSE(loader.isLoading());
}

TEST_F(MLXLLMLoaderTest, KeepsTheLoadedModelWhenAnotherIdentifierIsSet) {
  fillCache();
  MLXLLMLoader loader(settings());
  loader.setCurrentModelId(kModelId);
  loader.ensureLoaded();
  const auto model = loader.modelContainer();
  // Setting another id does not unload. ensureLoaded keeps the same container and logs the new id
  // as already loaded.
  loader.setCurrentModelId("other-org/Other-Model");
  loader.ensureLoaded();
  EXPECT_EQ(loader.modelContainer(), model);
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::info),
              Contains("LLM model already loaded: other-org/Other-Model"));
  EXPECT_THAT(m_hub.requests(), IsEmpty());
}

TEST_F(MLXLLMLoaderTest, UnloadReleasesTheModelButNotAGenerationsReference) {
  fillCache();
  MLXLLMLoader loader(settings());
  loader.setCurrentModelId(kModelId);
  loader.ensureLoaded();
  // Holding this shared_ptr keeps the model alive after unload.
  const std::shared_ptr<platform::llm::LanguageModel> inUse = loader.modelContainer();
  loader.unload();
  EXPECT_FALSE(loader.isLoaded());
  EXPECT_FALSE(loader.isLoadedFromCache());
  // unload also clears the model id, so a later load needs setCurrentModelId again.
  EXPECT_EQ(loader.currentModelId(), std::nullopt);
  EXPECT_EQ(loader.modelContainer(), nullptr);
  const auto info = m_log.messages(kLogger, spdlog::level::info);
  EXPECT_THAT(info, Contains(std::string("Unloading LLM model: ") + kModelId));
  EXPECT_THAT(info, Contains("✅ LLM model unloaded"));
  // The held reference still generates after unload, so the model is not torn down under an
  // in-flight generation.
  EXPECT_NO_THROW(inUse->generateText({.messages = {{"user", "hi"}}, .toolsJson = {}, .enableThinking = {}},
                                      {.maxTokens = 4, .temperature = 0.0f, .topP = 1.0f, .seed = 0}));
}

// The template shows what reached it by failing with it: roles and contents in order.
constexpr const char* kEchoTemplate =
    "{% set ns = namespace(text='') %}{% for m in messages %}{% set ns.text = ns.text + m['role'] + '=' + "
    "m['content'] + ';' %}{% endfor %}{{ raise_exception(ns.text) }}";

TEST_F(MLXLLMLoaderTest, ConvertsMessagesToTheModelsRoles) {
  fs::create_directories(cacheFolder());
  testing::writeTinyChatModel(cacheFolder(), {.chatTemplate = kEchoTemplate});
  MLXLLMLoader loader(settings());
  loader.setCurrentModelId(kModelId);
  const std::vector<LLMMessage> messages = {
      {"system", "S"}, {"user", "U"}, {"assistant", "A"}, {"tool", "T"}, {"critic", "C"}, {"", "E"},
  };
  // System, user and assistant roles pass through as they are; tool, unknown and empty roles all
  // become user.
  EXPECT_THAT([&] { loader.complete(request(messages, 10, 0.3f, 0.9f), {}); },
              ThrowsMessage<platform::inference::InferenceError>(
                  HasSubstr(": system=S;user=U;assistant=A;user=T;user=C;user=E;")));
  // The template's failure is thrown from complete(), and nothing is logged at error level.
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err), IsEmpty())
      << "a one-shot failure is passed on, not logged";
}

TEST_F(MLXLLMLoaderTest, PassesAnEmptyConversationOn) {
  fillCache();
  MLXLLMLoader loader(settings());
  loader.setCurrentModelId(kModelId);
  // Even with no messages the model answers something, and the logged count reads 0 messages.
  EXPECT_FALSE(loader.complete(request({}, 12, 0.3f, 0.9f), {}).empty());
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::info),
              Contains(::testing::StartsWith("generate (non-streaming) finished, result length: ")));
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::info),
              Contains("generate (non-streaming) called with 0 messages, tools: 0"));
}

TEST(MLXLLMLoaderToolCallTest, RendersACallAsThreeLines) {
  // The JSON keys come out sorted, "arguments" before "name", between the tags on lines of their
  // own.
  EXPECT_THAT(MLXLLMLoader::serializeToolCallForPrompt({.name = "search", .arguments = {{"query", "cats"}}}),
              Optional(std::string(
                  "<tool_call>\n{\"arguments\":{\"query\":\"cats\"},\"name\":\"search\"}\n</tool_call>")));
  EXPECT_THAT(
      MLXLLMLoader::serializeToolCallForPrompt({.name = "now", .arguments = nlohmann::json::object()}),
      Optional(std::string("<tool_call>\n{\"arguments\":{},\"name\":\"now\"}\n</tool_call>")));
}

TEST(MLXLLMLoaderToolCallTest, FallsBackToTheRawCallWhenRenderingAnswersNothing) {
  testing::LogCapture log;
  MLXLLMLoader loader;
  const struct {
    const char* name;
    LLMToolCall call;
    bool streamed;
    std::optional<std::string> text;
  } cases[] = {
      {"arguments a list",
       {.name = "sum", .arguments = {1, 2}},
       false,
       "<tool_call>\n{\"arguments\":[1,2],\"name\":\"sum\"}\n</tool_call>"},
      {"arguments null",
       {.name = "sum", .arguments = nullptr},
       true,
       "<tool_call>\n{\"arguments\":null,\"name\":\"sum\"}\n</tool_call>"},
      {"a name that is not UTF-8",
       {.name = "bad\xFF", .arguments = nlohmann::json::object()},
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // serializeToolCallForPrompt gives nothing for these calls. renderToolCall then falls back to
    // a raw rendering of the call, or gives nothing when even that fails, as with the name that is
    // not UTF-8. The streamed flag selects which error line is logged.
    EXPECT_EQ(MLXLLMLoader::serializeToolCallForPrompt(c.call), std::nullopt);
    EXPECT_EQ(loader.renderToolCall(c.call, c.streamed), c.text);
  }
  // Both fallback messages must appear, one for each setting of the streamed flag.
  const auto errors = log.messages(kLogger, spdlog::level::err);
  EXPECT_THAT(errors, Contains("serializeToolCallForPrompt failed, using raw fallback"));
  EXPECT_THAT(errors, Contains("serializeToolCallForPrompt (stream) failed, using raw fallback"));
}

TEST_F(MLXLLMLoaderTest, StreamsAnAnswerOnAWorkerThreadAndCountsItsChunks) {
  fillCache();
  MLXLLMLoader loader(settings());
  loader.setCurrentModelId(kModelId);
  std::vector<std::string> pieces;  // written by the worker only, read after onFinished
  std::promise<std::exception_ptr> finished;
  loader.startStream(request({{"user", "hi"}}, 30, 0.6f, 0.95f),
                     {.onPiece = [&](std::string_view piece) { pieces.emplace_back(piece); },
                      .onFinished = [&](std::exception_ptr error) { finished.set_value(error); }},
                     {});
  // A null exception_ptr means the stream ended without error.
  ASSERT_EQ(finished.get_future().get(), nullptr);
  ASSERT_THAT(pieces, Not(IsEmpty()));
  const auto info = m_log.messages(kLogger, spdlog::level::info);
  EXPECT_THAT(info, Contains("generateStream called with 1 messages, tools: 0"));
  EXPECT_THAT(info, Contains("First chunk received and yielded"));
  // The total logged equals the number of pieces delivered to onPiece.
  EXPECT_THAT(info, Contains("Generation finished, total chunks yielded: " + std::to_string(pieces.size())));
}

TEST_F(MLXLLMLoaderTest, AStreamStoppedAfterTwoChunksEndsThereAndFreesTheModel) {
  fillCache();
  MLXLLMLoader loader(settings());
  loader.setCurrentModelId(kModelId);
  std::stop_source stop;
  std::vector<std::string> pieces;  // written by the worker only, read after onFinished
  std::promise<std::exception_ptr> finished;
  // The tiny model has no end id: unstopped, the answer runs to its 1024 tokens.
  loader.startStream(request({{"user", "hi"}}, 1024, 0.6f, 0.95f),
                     {.onPiece =
                          [&](std::string_view piece) {
                            pieces.emplace_back(piece);
                            // Requested inside the second piece's callback, on the worker, so the
                            // check in the generation loop sees it before a third piece.
                            if (pieces.size() == 2) stop.request_stop();
                          },
                      .onFinished = [&](std::exception_ptr error) { finished.set_value(error); }},
                     stop.get_token());
  ASSERT_EQ(finished.get_future().get(), nullptr) << "a stop is no failure";
  EXPECT_THAT(pieces, SizeIs(2));
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::info),
              Contains("Generation finished, total chunks yielded: 2"));
  // The stopped stream released the model, so a new completion on the same loader runs.
  EXPECT_THAT(loader.complete(request({{"user", "again"}}, 8, 0.6f, 0.95f), {}), Not(IsEmpty()))
      << "the next generation on the loader runs";
}

TEST_F(MLXLLMLoaderTest, ACallStoppedBeforeItStartsGeneratesNothing) {
  fillCache();
  MLXLLMLoader loader(settings());
  loader.setCurrentModelId(kModelId);
  std::stop_source stop;
  // The token is stopped before any call is made.
  stop.request_stop();
  const std::vector<LLMMessage> messages = {{"user", "hi"}};
  std::promise<std::exception_ptr> finished;
  bool anyPiece = false;
  loader.startStream(request(messages, 64, 0.6f, 0.95f),
                     {.onPiece = [&](std::string_view) { anyPiece = true; },
                      .onFinished = [&](std::exception_ptr error) { finished.set_value(error); }},
                     stop.get_token());
  EXPECT_EQ(finished.get_future().get(), nullptr);
  EXPECT_FALSE(anyPiece);
  // A stream stopped before it starts does not even load the model.
  EXPECT_FALSE(loader.isLoaded()) << "a stream nobody waits for loaded the model";
  // complete() with the same stopped token returns an empty answer rather than throwing.
  EXPECT_EQ(loader.complete(request(messages, 64, 0.6f, 0.95f), stop.get_token()), "");
}

// Keyword extraction waited for a load its stop could not interrupt, so a quit during start-up
// waited for the whole load; every entry of the port now stops waiting at once.
TEST_F(MLXLLMLoaderTest, EveryRequestStopsWaitingForAnotherCallersLoad) {
  fillCache();
  using Ask = std::function<std::string(MLXLLMLoader&, std::stop_token)>;
  // Runs stream() or startStream() and waits for onFinished. A failure returns "failed"; otherwise
  // it returns "finished: " plus the joined pieces, so a stopped stream shows as "finished: " with
  // nothing after it.
  const auto streamed = [](MLXLLMLoader& loader, LLMRequest request, std::stop_token stop, bool started) {
    std::string pieces;
    std::promise<std::exception_ptr> finished;
    const LLMStreamHandler handler{
        .onPiece = [&](std::string_view piece) { pieces += piece; },
        .onFinished = [&](std::exception_ptr error) { finished.set_value(error); }};
    if (started)
      loader.startStream(std::move(request), handler, std::move(stop));
    else
      loader.stream(std::move(request), handler, std::move(stop));
    if (finished.get_future().get()) return std::string("failed");
    return "finished: " + pieces;
  };
  const struct {
    const char* name;
    Ask ask;
    std::string stopped;
  } cases[] = {
      {"complete",
       [](MLXLLMLoader& loader, std::stop_token stop) {
         return "returned: " + loader.complete(request({{"user", "hi"}}, 8, 0.3f, 0.9f), std::move(stop));
       },
       "returned: "},
      {"stream on the caller's thread",
       [&](MLXLLMLoader& loader, std::stop_token stop) {
         return streamed(loader, request({{"user", "hi"}}, 8, 0.6f, 0.95f), std::move(stop), false);
       },
       "finished: "},
      {"stream on the loader's thread",
       [&](MLXLLMLoader& loader, std::stop_token stop) {
         return streamed(loader, request({{"user", "hi"}}, 8, 0.6f, 0.95f), std::move(stop), true);
       },
       "finished: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own held load and loader.
    testing::HeldModelLoad load;
    MLXLLMLoader loader(load.settings());
    loader.setCurrentModelId(kModelId);
    // The held load is started as another caller and stays running until finish().
    load.start(loader);
    std::stop_source stop;
    std::future<std::string> outcome =
        std::async(std::launch::async, [&] { return c.ask(loader, stop.get_token()); });
    // Waits until the request is blocked on that load, so the stop arrives during the wait.
    load.waitForWaiters(1);
    stop.request_stop();
    // Back without an answer while the load it waited for still runs.
    EXPECT_EQ(outcome.get(), c.stopped);
    // The stop ended only the wait. finish() then lets the held load complete before this case's
    // loader is destroyed.
    EXPECT_TRUE(loader.isLoading());
    load.finish();
  }
}

// At exit the loader is destroyed while an answer may still be streaming: the destructor
// stops it rather than waiting for its last token.
TEST_F(MLXLLMLoaderTest, DestroyingTheLoaderStopsARunningStream) {
  fillCache();
  std::latch streaming(1);
  std::latch streamsStopped(1);
  MLXLLMLoader::Settings loaderSettings = settings();
  // onStreamsStopped fires once the destructor has asked every running stream to stop.
  loaderSettings.testSeams.onStreamsStopped = [&] { streamsStopped.count_down(); };
  auto loader = std::make_unique<MLXLLMLoader>(loaderSettings);
  loader->setCurrentModelId(kModelId);
  std::vector<std::string> pieces;  // written by the worker only, read after the loader is gone
  std::promise<std::exception_ptr> finished;
  loader->startStream(request({{"user", "hi"}}, 1024, 0.6f, 0.95f),
                      {.onPiece =
                           [&](std::string_view piece) {
                             pieces.emplace_back(piece);
                             // Only the first piece blocks. It holds the worker until the
                             // destructor has begun, so the stop lands while the answer is
                             // mid-stream.
                             if (pieces.size() > 1) return;
                             streaming.count_down();
                             streamsStopped.wait();  // the destructor has begun
                           },
                       .onFinished = [&](std::exception_ptr error) { finished.set_value(error); }},
                      {});
  streaming.wait();
  // Destroying the loader runs the destructor being tested while the worker is still inside
  // onPiece.
  loader.reset();
  std::future<std::exception_ptr> outcome = finished.get_future();
  // A future that is already ready shows the destructor waited for onFinished before returning.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the destructor returned before the stream ended";
  // An end forced by destruction counts as success, with only the first piece delivered.
  EXPECT_EQ(outcome.get(), nullptr);
  EXPECT_THAT(pieces, SizeIs(1));
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::info),
              Contains("Generation finished, total chunks yielded: 1"));
}

TEST_F(MLXLLMLoaderTest, LogsNoMessageContentAtInfoLevel) {
  fillCache();
  MLXLLMLoader loader(settings());
  loader.setCurrentModelId(kModelId);
  const std::vector<LLMMessage> messages = {{"user", "PRIVATE-QUESTION about my tax"}};
  // Both a one-shot completion and a stream run with the marker text before the logs are scanned.
  loader.complete(request(messages, 8, 0.3f, 0.9f), {});
  std::promise<void> finished;
  loader.startStream(request(messages, 8, 0.6f, 0.95f),
                     {.onPiece = {}, .onFinished = [&](std::exception_ptr) { finished.set_value(); }}, {});
  finished.get_future().get();
  // Lines below info level are not checked, so debug output may carry message text.
  for (const auto& line : m_log.lines())
    if (line.level >= spdlog::level::info) {
      EXPECT_THAT(line.message, Not(HasSubstr("PRIVATE-QUESTION")));
    }
}

}  // namespace
}  // namespace mindloom
