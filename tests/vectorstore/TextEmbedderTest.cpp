/*
 * Tests TextEmbedder, which turns a model source into a loaded embedding model and its vectors. A
 * source is either a repository identifier, fetched into a folder through a SemblantModelFetcher,
 * or a local folder; its type and its wording pick the model kind. A BERT model is read by the
 * encoder itself rather than by the injected loader. Fakes for the fetcher, the loader and the
 * model record what they are asked and shape what they return. The tests check the kind chosen,
 * one load shared and retried after failure, how a batch result is cut into rows, stops, and the
 * error raised for each failure.
 */
#include "vectorstore/TextEmbedder.h"

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>

#include "platform/embeddings/EmbeddingError.h"
#include "platform/inference/BertModel.h"
#include "platform/inference/InferenceError.h"
#include "platform/tokenizers/TokenizerError.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/JsonMutations.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/TinyModelFixture.h"
#include "vectorstore/SemblantError.h"
#include "vectorstore/SemblantModelFetcher.h"

namespace semblant {
namespace {

using mindloom::platform::embeddings::EmbeddingModel;
using mindloom::platform::embeddings::EmbeddingModelKind;
using mindloom::platform::embeddings::EmbeddingTensor;
using mindloom::platform::embeddings::EncodeOptions;
using ModelType = SemblantModelSource::ModelType;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::IsEmpty;
using ::testing::Pointwise;
using ::testing::Property;
using ::testing::Throws;
using ::testing::ThrowsMessage;

// A hub client that hands out one folder, or fails while `failure` is set; a download its
// caller stopped (`duringFetch` runs where the transfer would) fails as the client's does.
class FakeFetcher : public SemblantModelFetcher {
 public:
  // The folder every successful fetch returns; the default path holds no files.
  explicit FakeFetcher(std::filesystem::path folder = "/hub/snapshot") : m_folder(std::move(folder)) {}
  using SemblantModelFetcher::fetch;
  std::filesystem::path fetch(const std::string& repositoryId, std::stop_token stop) override {
    // duringFetch runs before the stop check, so a stop it requests is seen by this same fetch.
    if (duringFetch) duringFetch();
    std::lock_guard lock(m_mutex);
    // Stopped and failing fetches are recorded too, so requested counts every attempt.
    requested.push_back(repositoryId);
    if (stop.stop_requested()) {
      ++stoppedFetches;
      throw std::runtime_error("download stopped");
    }
    // failure takes effect only when the fetch was not stopped.
    if (failure) throw std::runtime_error(*failure);
    return m_folder;
  }
  std::vector<std::string> requested;
  std::optional<std::string> failure;
  std::function<void()> duringFetch;
  int stoppedFetches = 0;

 private:
  const std::filesystem::path m_folder;
  std::mutex m_mutex;
};

// A model whose results the test shapes; it counts the calls it gets.
struct FakeModelState {
  std::int64_t width = 2;
  std::vector<std::int64_t> batchShape;   // empty: [texts, width]
  std::vector<std::int64_t> singleShape;  // empty: [width]
  // Atomic because the concurrency tests call one model from several threads.
  std::atomic<int> dimensionCalls = 0;
  std::atomic<int> encodeCalls = 0;
  std::atomic<int> batchCalls = 0;
  std::atomic<int> lastNormalize = -1;  // -1 before any call, then the last call's option
};

class FakeModel : public EmbeddingModel {
 public:
  explicit FakeModel(FakeModelState& state) : m_state(state) {}
  std::int64_t dimension() const override {
    ++m_state.dimensionCalls;
    return m_state.width;
  }
  EmbeddingTensor encode(std::string_view text, const EncodeOptions& options) const override {
    ++m_state.encodeCalls;
    m_state.lastNormalize = options.normalize;
    auto shape = m_state.singleShape.empty() ? std::vector<std::int64_t>{m_state.width} : m_state.singleShape;
    // Every component equals the text's length, so a test can tell which text a vector came from:
    // "abc" gives all 3s.
    return {shape, valuesFor(shape, static_cast<float>(text.size()))};
  }
  EmbeddingTensor encodeBatch(std::span<const std::string> texts,
                              const EncodeOptions& options) const override {
    ++m_state.batchCalls;
    m_state.lastNormalize = options.normalize;
    auto shape = m_state.batchShape.empty()
                     ? std::vector<std::int64_t>{static_cast<std::int64_t>(texts.size()), m_state.width}
                     : m_state.batchShape;
    std::vector<float> values;
    // The number of values the shape holds, which differs from texts × width when a test forces a
    // shape.
    const std::size_t count = valuesFor(shape, 0).size();
    for (std::size_t i = 0; i < count; ++i)
      values.push_back(static_cast<float>(texts[i / m_state.width % texts.size()].size()));
    return {shape, values};
  }

 private:
  // As many copies of `value` as the shape holds.
  static std::vector<float> valuesFor(const std::vector<std::int64_t>& shape, float value) {
    // An empty shape gives a single value.
    std::size_t count = 1;
    for (const auto size : shape) count *= static_cast<std::size_t>(size);
    return std::vector<float>(count, value);
  }
  FakeModelState& m_state;
};

// Records what it is asked to load and returns fake models over one shared state.
struct FakeLibrary {
  FakeModelState state;
  std::vector<std::pair<EmbeddingModelKind, std::filesystem::path>> loads;
  std::mutex mutex;

  // Loads are recorded under the mutex, because concurrent first calls may reach the loader
  // together; every model shares state.
  TextEmbedder::ModelLoader loader() {
    return [this](EmbeddingModelKind kind, const std::filesystem::path& folder) {
      std::lock_guard lock(mutex);
      loads.emplace_back(kind, folder);
      return std::make_unique<FakeModel>(state);
    };
  }
};

// Matches a SemblantError with both the given kind and the exact description.
auto semblantError(SemblantError::Kind kind, const std::string& description) {
  return Throws<SemblantError>(
      AllOf(Property(&SemblantError::kind, kind), Property(&SemblantError::errorDescription, description)));
}

TEST(TextEmbedderTest, ChoosesTheModelKindFromTheSource) {
  const auto m2v = EmbeddingModelKind::Model2Vec;
  const auto fixed = EmbeddingModelKind::StaticEmbeddings;
  // The expected kind for each source, where none means BERT. The rows show that a Model2Vec type
  // beats any name, a Bert type beats a name that would give Model2Vec, and a static-embeddings
  // name beats a Bert type.
  const struct {
    SemblantModelSource source;
    std::optional<EmbeddingModelKind> kind;  // none: BERT
  } cases[] = {
      {SemblantModelSource::defaultSource(), m2v},
      {SemblantModelSource::id("sentence-transformers/static-retrieval-mrl-en-v1"), fixed},
      {SemblantModelSource::id("sentence-transformers/static-retrieval-mrl-en-v1", ModelType::Model2Vec),
       m2v},
      {SemblantModelSource::id("sentence-transformers/static-retrieval-mrl-en-v1", ModelType::Bert), fixed},
      {SemblantModelSource::id("sentence-transformers/static-similarity-mrl-multilingual-v1"), fixed},
      {SemblantModelSource::id("someone/static-embeddings-en"), fixed},
      {SemblantModelSource::id("minishlab/potion-base-8M", ModelType::Bert), std::nullopt},
      {SemblantModelSource::id("MINISHLAB/base"), std::nullopt},  // the test is case-sensitive
      {SemblantModelSource::id("someone/m2v-small"), std::nullopt},
      {SemblantModelSource::id("someone/M2V-small"), m2v},
      {SemblantModelSource::id("someone/model2vec-glove"), m2v},
      {SemblantModelSource::id("BAAI/bge-small-en-v1.5", ModelType::Model2Vec), m2v},
      {SemblantModelSource::id("BAAI/bge-small-en-v1.5"), std::nullopt},
      {SemblantModelSource::folder("/models/potion/v1"), m2v},  // any folder of the path counts
      {SemblantModelSource::folder("/models/static-retrieval/en"), fixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.description());
    FakeLibrary library;
    auto fetcher = std::make_shared<FakeFetcher>();
    TextEmbedder embedder(c.source, fetcher, library.loader());
    if (!c.kind) {
      // A BERT model is read from the fetched folder by the encoder itself; the fake folder has none.
      EXPECT_THROW(embedder.dimension(), mindloom::platform::inference::InferenceError);
      EXPECT_THAT(library.loads, IsEmpty());
      EXPECT_THAT(fetcher->requested, ElementsAre(c.source.repositoryId()));
      continue;
    }
    EXPECT_EQ(embedder.dimension(), 2);
    ASSERT_EQ(library.loads.size(), 1u);
    EXPECT_EQ(library.loads[0].first, *c.kind);
    // An identifier is fetched and then loaded from the fetcher's folder; a folder source is
    // loaded in place with no fetch.
    if (c.source.isId()) {
      EXPECT_THAT(fetcher->requested, ElementsAre(c.source.repositoryId()));
      EXPECT_EQ(library.loads[0].second, "/hub/snapshot");
    } else {
      EXPECT_THAT(fetcher->requested, IsEmpty());
      EXPECT_EQ(library.loads[0].second, c.source.folderPath());
    }
  }
}

TEST(TextEmbedderTest, DescribesSourcesAsTheirIdentifierOrPlainPath) {
  // The default source equals the default identifier, and its description is that identifier.
  EXPECT_EQ(SemblantModelSource::defaultSource().description(), "minishlab/potion-base-4M");
  EXPECT_EQ(SemblantModelSource::defaultSource(),
            SemblantModelSource::id(std::string(kDefaultModelIdentifier)));
  // A folder's description is its path unchanged, with spaces and non-ASCII characters kept.
  EXPECT_EQ(SemblantModelSource::folder("/home/me/My Models/é").description(), "/home/me/My Models/é");
}

TEST(TextEmbedderTest, EmbedsWithARealModel2VecModelFromTheHub) {
  mindloom::testing::TemporaryFolder snapshot;
  // A real tiny Model2Vec model on disk, handed out by the fake fetcher as the downloaded
  // snapshot.
  mindloom::testing::writeModel2VecModel(snapshot.path(), mindloom::testing::tinyEmbeddingModel());
  auto fetcher = std::make_shared<FakeFetcher>(snapshot.path());
  TextEmbedder embedder(SemblantModelSource::defaultSource(), fetcher);

  // The tiny model is 4 wide.
  EXPECT_EQ(embedder.dimension(), 4);
  const auto vectors = embedder.embed(std::vector<std::string>{"The cat", "sat", "the dog"});
  ASSERT_EQ(vectors.size(), 3u);
  EXPECT_THAT(vectors[0], Pointwise(FloatEq(), {2, 2, 0, 1}));  // not normalised: the store does that
  EXPECT_THAT(vectors[1], Pointwise(FloatEq(), {0, 2, 2, 0}));
  EXPECT_THAT(vectors[2], Pointwise(FloatEq(), {1, 0, 0, 2}));
  // The single-text form gives the same vector as that text's row in a batch.
  EXPECT_THAT(embedder.embed(std::string("The cat")), Pointwise(FloatEq(), {2, 2, 0, 1}));
  EXPECT_THAT(fetcher->requested, ElementsAre("minishlab/potion-base-4M"));  // loaded once
}

TEST(TextEmbedderTest, StaticEmbeddingsComeBackAtUnitLength) {
  mindloom::testing::TemporaryFolder root;
  const auto folder = root / "static-retrieval-tiny";
  mindloom::testing::writeStaticEmbeddingModel(folder, mindloom::testing::tinyEmbeddingModel());
  // A folder whose path reads static-retrieval is loaded as static embeddings.
  TextEmbedder embedder(SemblantModelSource::folder(folder));
  // Static embeddings come back normalised by the model: (0.6, 0.8) has length 1, unlike the raw
  // Model2Vec rows above.
  EXPECT_THAT(embedder.embed(std::vector<std::string>{"cat"})[0],
              Pointwise(FloatEq(), {0.6f, 0.8f, 0.0f, 0.0f}));
  EXPECT_THAT(embedder.embed(std::string("cat")), Pointwise(FloatEq(), {0.6f, 0.8f, 0.0f, 0.0f}));
}

TEST(TextEmbedderTest, AStoppedEmbeddingThrowsStoppedAndAnUnstoppedOneIsUnchanged) {
  mindloom::testing::TemporaryFolder root;
  const auto folder = root / "static-retrieval-tiny";
  mindloom::testing::writeStaticEmbeddingModel(folder, mindloom::testing::tinyEmbeddingModel());
  TextEmbedder embedder(SemblantModelSource::folder(folder));
  std::string text;
  // 20,000 repeats of a 12-character phrase make a 240,000-character text.
  for (int repeat = 0; repeat < 20'000; ++repeat) text += "the cat sat ";
  std::stop_source stop;
  // A token that is never stopped changes nothing: the vectors equal those of a call without a
  // token.
  EXPECT_EQ(embedder.embed(std::vector<std::string>{text}, stop.get_token()),
            embedder.embed(std::vector<std::string>{text}));
  // The stop is requested before the call, so embed throws the stopped error.
  stop.request_stop();
  EXPECT_THAT([&] { embedder.embed(std::vector<std::string>{text}, stop.get_token()); },
              ThrowsMessage<SemblantError>("Stopped before the end"));
}

// A stop that comes while the model downloads ends that download, not only the encoding after
// it; the next call fetches again.
TEST(TextEmbedderTest, AStopEndsTheModelsDownloadAndTheNextCallFetchesAgain) {
  mindloom::testing::TemporaryFolder snapshot;
  mindloom::testing::writeModel2VecModel(snapshot.path(), mindloom::testing::tinyEmbeddingModel());
  auto fetcher = std::make_shared<FakeFetcher>(snapshot.path());
  TextEmbedder embedder(SemblantModelSource::defaultSource(), fetcher);
  std::stop_source stop;
  // The stop comes while the fetch runs, so the fetch itself throws, and embed reports that as
  // stopped.
  fetcher->duringFetch = [&] { stop.request_stop(); };
  EXPECT_THAT([&] { embedder.embed(std::vector<std::string>{"The cat"}, stop.get_token()); },
              ThrowsMessage<SemblantError>("Stopped before the end"));
  // Exactly one fetch saw the stop.
  EXPECT_EQ(fetcher->stoppedFetches, 1);

  fetcher->duringFetch = nullptr;
  EXPECT_THAT(embedder.embed(std::vector<std::string>{"The cat"})[0], Pointwise(FloatEq(), {2, 2, 0, 1}));
  // The stopped load was not kept, so the second call fetched again.
  EXPECT_THAT(fetcher->requested, ElementsAre("minishlab/potion-base-4M", "minishlab/potion-base-4M"));
}

TEST(TextEmbedderTest, LoadsOnceAndRemembersTheWidth) {
  FakeLibrary library;
  // No fetcher is needed for a folder source.
  TextEmbedder embedder(SemblantModelSource::folder("/models/potion"), nullptr, library.loader());
  EXPECT_EQ(embedder.dimension(), 2);
  EXPECT_EQ(embedder.dimension(), 2);
  EXPECT_EQ(library.state.dimensionCalls, 1) << "the second call asks the model nothing";
  embedder.embed(std::vector<std::string>{"a", "b"});
  embedder.embed(std::string("a"));
  EXPECT_EQ(library.loads.size(), 1u);
  // One batch call only: the single-text embed did not go through encodeBatch.
  EXPECT_EQ(library.state.batchCalls, 1);
  // 0 means the embedder asked the model not to normalise.
  EXPECT_EQ(library.state.lastNormalize, 0);
}

TEST(TextEmbedderTest, CutsABatchIntoRowsInTextOrder) {
  FakeLibrary library;
  // 256 wide, so three rows are cut from one flat result of 768 values.
  library.state.width = 256;
  TextEmbedder embedder(SemblantModelSource::folder("/models/potion"), nullptr, library.loader());
  const auto vectors = embedder.embed(std::vector<std::string>{"a", "bb", "ccc"});
  ASSERT_EQ(vectors.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(vectors[i].size(), 256u);
    EXPECT_EQ(vectors[i].front(), static_cast<float>(i + 1));  // the fake writes each text's length
    EXPECT_EQ(vectors[i].back(), static_cast<float>(i + 1));
  }
}

TEST(TextEmbedderTest, RejectsABatchResultThatIsNotAMatrixButReturnsASingleFlat) {
  FakeLibrary library;
  // A three-dimensional result is refused for a batch, while the single form accepts its 1 × 2 × 2
  // shape as four values.
  library.state.batchShape = {3, 2, 2};
  library.state.singleShape = {1, 2, 2};
  TextEmbedder embedder(SemblantModelSource::folder("/models/potion"), nullptr, library.loader());
  EXPECT_THAT(
      [&] {
        embedder.embed(std::vector<std::string>{"a", "b", "c"});
      },
      semblantError(SemblantError::Kind::InvalidInput,
                    "Invalid input: Expected shape [N, D], got [3, 2, 2]"));
  // "abc" gives 3s, four of them from the 1 × 2 × 2 shape.
  EXPECT_THAT(embedder.embed(std::string("abc")), ElementsAre(3, 3, 3, 3));
}

TEST(TextEmbedderTest, NeverCutsRowsPastTheValuesAModelReturned) {
  FakeLibrary library;
  library.state.batchShape = {3, 2};  // claims three rows for a batch of one: two rows are missing
  TextEmbedder embedder(SemblantModelSource::folder("/models/potion"), nullptr, library.loader());
  // The rows follow the claimed shape, and the fake's wrapping fills all three with the length of
  // "abc".
  EXPECT_THAT(embedder.embed(std::vector<std::string>{"abc"}),
              ElementsAre(ElementsAre(3, 3), ElementsAre(3, 3), ElementsAre(3, 3)));
  library.state.batchShape = {2, 5};  // more values claimed than returned
  TextEmbedder other(SemblantModelSource::folder("/models/potion"), nullptr,
                     [&](EmbeddingModelKind, const std::filesystem::path&) {
                       struct Short : FakeModel {
                         using FakeModel::FakeModel;
                         EmbeddingTensor encodeBatch(std::span<const std::string>,
                                                     const EncodeOptions&) const override {
                           // Shape 2 × 5 claims ten values but only seven come back, so only one
                           // whole row of five fits and one vector is returned.
                           return {{2, 5}, std::vector<float>(7, 1.0f)};
                         }
                       };
                       return std::make_unique<Short>(library.state);
                     });
  const auto vectors = other.embed(std::vector<std::string>{"a", "b"});
  EXPECT_EQ(vectors.size(), 1u);  // the store then reports the missing embedding
}

TEST(TextEmbedderTest, EncodesASingleTextWhileABatchIsEncoding) {
  // An import's batch can take minutes; a search's query must not wait behind it.
  struct GatedModel : FakeModel {
    GatedModel(FakeModelState& state, std::latch& started, std::latch& gate)
        : FakeModel(state), m_started(started), m_gate(gate) {}
    EmbeddingTensor encodeBatch(std::span<const std::string> texts,
                                const EncodeOptions& options) const override {
      m_started.count_down();
      m_gate.wait();
      return FakeModel::encodeBatch(texts, options);
    }
    std::latch& m_started;
    std::latch& m_gate;
  };
  FakeLibrary library;
  std::latch started(1);
  std::latch gate(1);
  TextEmbedder embedder(SemblantModelSource::folder("/models/potion"), nullptr,
                        [&](EmbeddingModelKind, const std::filesystem::path&) {
                          return std::make_unique<GatedModel>(library.state, started, gate);
                        });
  auto batch =
      std::async(std::launch::async, [&] { return embedder.embed(std::vector<std::string>{"batch"}); });
  started.wait();
  // The single encode finishes while the batch is still held, so the two do not wait on each
  // other.
  EXPECT_THAT(embedder.embed(std::string("abc")), ElementsAre(3, 3));
  gate.count_down();
  // "batch" has 5 letters, so its row is all 5s.
  EXPECT_THAT(batch.get(), ElementsAre(ElementsAre(5, 5)));
}

TEST(TextEmbedderTest, AFailedLoadFailsEveryOperationAndIsTriedAgain) {
  FakeLibrary library;
  auto fetcher = std::make_shared<FakeFetcher>();
  fetcher->failure = "The Internet connection appears to be offline.";
  TextEmbedder embedder(SemblantModelSource::defaultSource(), fetcher, library.loader());
  // A failed fetch surfaces as the fetcher's own exception, unchanged.
  const auto offline = ThrowsMessage<std::runtime_error>("The Internet connection appears to be offline.");
  EXPECT_THAT([&] { embedder.dimension(); }, offline);
  EXPECT_THAT([&] { embedder.embed(std::vector<std::string>{"a"}); }, offline);
  EXPECT_THAT([&] { embedder.embed(std::string("a")); }, offline);
  // Three calls made three fetches: a failed load is not remembered.
  EXPECT_EQ(fetcher->requested.size(), 3u);

  fetcher->failure.reset();
  EXPECT_EQ(embedder.dimension(), 2);
  // The first call after the failure clears fetches once more and loads the model.
  EXPECT_EQ(fetcher->requested.size(), 4u);
}

TEST(TextEmbedderTest, ReportsMissingModelsWithTheDesignedErrors) {
  // No hub client: the hub cannot be reached at all.
  TextEmbedder withoutHub(SemblantModelSource::defaultSource());
  EXPECT_THAT([&] { withoutHub.embed(std::string("a")); },
              semblantError(SemblantError::Kind::LoadFailed,
                            "Failed to load data: No model hub client to fetch minishlab/potion-base-4M"));

  // A loader that produces no model.
  const auto nothing = [](EmbeddingModelKind, const std::filesystem::path&) {
    return std::unique_ptr<EmbeddingModel>();
  };
  // This loader returns a null model, and dimension and embed each report that with their own
  // message.
  TextEmbedder empty(SemblantModelSource::folder("/models/potion"), nullptr, nothing);
  EXPECT_THAT(
      [&] { empty.dimension(); },
      semblantError(SemblantError::Kind::InvalidInput, "Invalid input: No model loaded to detect dimension"));
  EXPECT_THAT([&] { empty.embed(std::vector<std::string>{"a"}); },
              semblantError(SemblantError::Kind::InvalidInput,
                            "Invalid input: Failed to load model: /models/potion"));
  EXPECT_THAT([&] { empty.embed(std::string("a")); },
              semblantError(SemblantError::Kind::InvalidInput,
                            "Invalid input: Failed to load model: /models/potion"));

  // A folder without the model's files: the library's own error, unchanged.
  mindloom::testing::TemporaryFolder folder;
  // A Model2Vec type over an empty folder lets the library's EmbeddingError pass through.
  TextEmbedder broken(SemblantModelSource::folder(folder.path(), ModelType::Model2Vec));
  EXPECT_THROW(broken.dimension(), mindloom::platform::embeddings::EmbeddingError);
}

TEST(TextEmbedderTest, ConcurrentFirstCallsShareOneLoad) {
  FakeLibrary library;
  auto fetcher = std::make_shared<FakeFetcher>();
  TextEmbedder embedder(SemblantModelSource::defaultSource(), fetcher, library.loader());
  constexpr int kCallers = 8;
  std::latch start(kCallers);
  std::vector<std::future<std::size_t>> results;
  for (int caller = 0; caller < kCallers; ++caller)
    results.push_back(std::async(std::launch::async, [&] {
      // All eight callers start together so that their first calls overlap.
      start.arrive_and_wait();
      return embedder.embed(std::vector<std::string>{"text"}).size();
    }));
  for (auto& result : results) EXPECT_EQ(result.get(), 1u);
  // One load and one fetch served all eight callers.
  EXPECT_EQ(library.loads.size(), 1u);
  EXPECT_EQ(fetcher->requested.size(), 1u);
}

}  // namespace
// A BERT folder as sentence-transformers ships it: WordPiece tokenizer.json with its [CLS] and
// [SEP], config.json, model.safetensors and mean pooling. Vocabulary ids: [CLS] 2, [SEP] 3,
// "the" 5, "cat" 6, "sat" 7.
namespace {

// Writes the tiny BERT model and then its tokenizer.json. The normalizer lower-cases, so "The"
// gets the id of "the".
void writeTinyBert(const std::filesystem::path& folder) {
  mindloom::testing::writeTinyBertModel(folder, {});  // 16 positions
  std::ofstream(folder / "tokenizer.json") << R"({"version":"1.0",
    "added_tokens":[{"id":0,"content":"[PAD]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
                    {"id":1,"content":"[UNK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
                    {"id":2,"content":"[CLS]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
                    {"id":3,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
    "normalizer":{"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true},
    "pre_tokenizer":{"type":"BertPreTokenizer"},
    "post_processor":{"type":"BertProcessing","sep":["[SEP]",3],"cls":["[CLS]",2]},
    "model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":100,
             "vocab":{"[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"[MASK]":4,"the":5,"cat":6,"sat":7}}})";
}

TEST(TextEmbedderTest, EmbedsWithABertFolderBetweenClsAndSepCutToItsPositions) {
  mindloom::testing::TemporaryFolder folder;
  writeTinyBert(folder.path());
  // The encoder loaded directly, to compute what TextEmbedder must return for given token ids.
  const auto reference = mindloom::platform::inference::BertModel::load(folder.path(), 1);
  const auto encoded = [&](std::vector<std::int32_t> ids) { return reference->encode(ids); };

  std::vector<std::int32_t> longIds = {2};
  std::string longText;
  // 60 words, far more than the 16 positions.
  for (int word = 0; word < 30; ++word) longText += "the cat ";
  // [CLS], then 14 alternating ids for "the" and "cat".
  for (int word = 0; word < 14; ++word) longIds.push_back(word % 2 == 0 ? 5 : 6);
  longIds.push_back(3);  // 16 positions: the text is cut, [SEP] stays

  TextEmbedder embedder(SemblantModelSource::folder(folder.path(), ModelType::Bert));
  // The tiny BERT model is 32 wide.
  EXPECT_EQ(embedder.dimension(), 32);
  // Lower-casing turns "The cat sat" into ids 5, 6 and 7 between [CLS] 2 and [SEP] 3.
  EXPECT_THAT(embedder.embed(std::string("The cat sat")), Pointwise(FloatEq(), encoded({2, 5, 6, 7, 3})));
  // Texts of different lengths in one batch each match their own single encoding.
  const auto rows = embedder.embed(std::vector<std::string>{"the cat", longText, "sat"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(rows[0], Pointwise(FloatEq(), encoded({2, 5, 6, 3})));
  EXPECT_THAT(rows[1], Pointwise(FloatEq(), encoded(longIds)));
  EXPECT_THAT(rows[2], Pointwise(FloatEq(), encoded({2, 7, 3})));
}

// "" when loading from `source` works or fails with an error of the libraries that read model
// files; otherwise the foreign exception that escaped.
std::string foreignErrorOfLoading(const SemblantModelSource& source) {
  try {
    TextEmbedder(source).dimension();
  } catch (const nlohmann::json::exception& error) {
    // A raw JSON exception counts as foreign here and is named, so the failing case shows it.
    return std::string("JSON library error: ") + error.what();
  } catch (const mindloom::platform::inference::InferenceError&) {
  } catch (const mindloom::platform::embeddings::EmbeddingError&) {
  } catch (const mindloom::platform::tokenizers::TokenizerError&) {
  } catch (const SemblantError&) {
  } catch (const std::exception& error) {
    return std::string("foreign error: ") + error.what();
  }
  return "";
}

TEST(TextEmbedderTest, DamagedJsonInADownloadedModelFailsWithTheLibrariesOwnErrors) {
  // Each kind of model, its expected width, a writer for its files and the JSON files to damage.
  const struct {
    const char* kind;  // also the folder's name, which picks the kind of a folder source
    std::optional<ModelType> type;
    std::int64_t width;
    void (*write)(const std::filesystem::path&);
    std::vector<std::string> jsonFiles;
  } cases[] = {
      {"bert",
       ModelType::Bert,
       32,
       [](const std::filesystem::path& folder) {
         writeTinyBert(folder);
         std::filesystem::create_directories(folder / "1_Pooling");
         // The BERT folder also gets a pooling config, one more JSON file to damage.
         std::ofstream(folder / "1_Pooling" / "config.json")
             << R"({"word_embedding_dimension":32,"pooling_mode_cls_token":false,"pooling_mode_mean_tokens":true})";
       },
       {"config.json", "tokenizer.json", "1_Pooling/config.json"}},
      {"model2vec",
       ModelType::Model2Vec,
       4,
       [](const std::filesystem::path& folder) {
         mindloom::testing::writeModel2VecModel(folder, mindloom::testing::tinyEmbeddingModel());
       },
       {"config.json", "tokenizer.json"}},
      {"static-embeddings",
       std::nullopt,
       4,
       [](const std::filesystem::path& folder) {
         mindloom::testing::writeStaticEmbeddingModel(folder, mindloom::testing::tinyEmbeddingModel());
       },
       {"modules.json", "0_StaticEmbedding/tokenizer.json"}},
  };
  for (const auto& c : cases) {
    mindloom::testing::TemporaryFolder root;
    const std::filesystem::path folder = root.path() / c.kind;
    std::filesystem::create_directories(folder);
    c.write(folder);
    const SemblantModelSource source = SemblantModelSource::folder(folder, c.type);
    // The intact model must load first, so any failure below comes from the damage alone.
    ASSERT_EQ(TextEmbedder(source).dimension(), c.width) << c.kind;
    for (const std::string& file : c.jsonFiles) {
      const std::filesystem::path path = folder / file;
      std::string original;
      {
        std::ifstream in(path);
        ASSERT_TRUE(in) << path;
        original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      // Each mutation is written in the file's place and the load is retried; it may succeed or
      // fail, but only with the libraries' own errors.
      for (const auto& mutation : mindloom::testing::jsonTypeMutations(original)) {
        std::ofstream(path, std::ios::trunc) << mutation.text;
        EXPECT_EQ(foreignErrorOfLoading(source), "") << c.kind << " " << file << " " << mutation.where;
      }
      // The original is written back before the next file is damaged, so only one file is broken
      // at a time.
      std::ofstream(path, std::ios::trunc) << original;
    }
  }
}

}  // namespace

}  // namespace semblant
