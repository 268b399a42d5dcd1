// The import of one large text file, read, normalised, embedded, saved and indexed as the
// application does it, measured by the bytes live on the heap (LiveHeap.h): the pipeline holds
// the text a bounded number of times, whatever its size, and hands the model only its
// beginning.

#include <gmock/gmock.h>

#include <fstream>
#include <random>

#include "extract/FileIngestionService.h"
#include "extract/OCRService.h"
#include "ingest/AnalysisService.h"
#include "model/KnowledgeBaseMetadata.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/ingest/LiveHeap.h"
#include "tests/ingest/ScriptedLanguageModel.h"
#include "vectorstore/SemblantKit.h"
#include "vectorstore/SemblantModelSource.h"
#include "vectorstore/TextEmbedder.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTextBytes = std::size_t{24} << 20;

std::vector<std::string> syllableWords() {
  std::vector<std::string> words;
  for (const char* a : {"ka", "lo", "mi", "ren", "to", "sa", "vel", "din"})
    for (const char* b : {"or", "pa", "qui", "bre", "su", "ne"}) words.push_back(std::string(a) + b);
  return words;
}

TEST(LargeImportMemoryTest, AnImportHoldsALargeTextABoundedNumberOfTimes) {
  testing::TemporaryFolder folder;
  const std::vector<std::string> words = syllableWords();
  const fs::path file = folder / "large.txt";
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937 random(5);
    std::string line;
    for (std::size_t written = 0; written < kTextBytes; written += line.size()) {
      line.clear();
      while (line.size() < 70) line += words[random() % words.size()] + (random() % 9 ? " " : "\t");
      line += '\n';
      out << line;
    }
  }
  const std::uintmax_t fileBytes = fs::file_size(file);

  testing::TinyEmbeddingModel tiny;
  tiny.vocabulary = {"[PAD]", "[UNK]"};
  tiny.vocabulary.insert(tiny.vocabulary.end(), words.begin(), words.end());
  std::mt19937 random(9);
  for (std::size_t token = 0; token < tiny.vocabulary.size(); ++token)
    tiny.vectors.push_back({static_cast<float>(random() % 7), static_cast<float>(random() % 5), 1, 2});
  testing::writeModel2VecModel(folder / "embedder", tiny);

  OCRService ocr;
  FileIngestionService files(ocr);
  const fs::path documents = folder / "Documents";
  fs::create_directories(documents);
  SemblantKitManager vectorStores(documents, [&] {
    return std::make_shared<semblant::TextEmbedder>(semblant::SemblantModelSource::folder(
        folder / "embedder", semblant::SemblantModelSource::ModelType::Model2Vec));
  });
  KnowledgeGraphStoreCache graphStores;
  testing::ScriptedLanguageModel model;
  model.entityAnswer = [](const std::string&) { return "Kaor Pa|Concept|A word of the text"; };
  AnalysisService analysis(
      {[&files](const fs::path& path, std::stop_token stop) { return files.extractText(path, stop); },
       &vectorStores, &graphStores,
       [&](const Uuid& id) { return documents / ("kb_" + id.toString() + ".sqlite"); }, &model});
  const KnowledgeBaseMetadata kb{Uuid::random(), "Large", currentTimestamp(), std::nullopt, 4};
  vectorStores.store(kb);  // the store opens and loads its embedding model before the count

  const std::size_t before = testing::liveHeap::current();
  testing::liveHeap::resetPeak();
  std::vector<std::string> failures;
  AnalysisCallbacks callbacks;
  callbacks.onFileFailed = [&](const std::string&, const std::string& why) { failures.push_back(why); };
  analysis.analyzeFiles(Uuid::random(), {ImportFile{file, std::nullopt}}, kb, 0, 1, callbacks, {});
  const double peakTimesText =
      static_cast<double>(testing::liveHeap::peak() - before) / static_cast<double>(fileBytes);
  ASSERT_THAT(failures, ::testing::IsEmpty());

  // At most two copies at once: the text read, until its normalised copy is made; then that
  // copy, which becomes the document, and the document's JSON while its file is written. No
  // stage keeps a copy of its own, and embedding takes a few blocks, not the text's size again.
  EXPECT_LE(peakTimesText, 2.5);
  const auto stored = vectorStores.store(kb)->getAllDocuments();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_GT(stored.front().text.size(), fileBytes * 9 / 10);
  // The model was asked about the first 2000 characters only.
  const auto prompts = model.prompts();
  ASSERT_FALSE(prompts.empty());
  std::ifstream in(file, std::ios::binary);
  std::string beginning(2000, '\0');
  in.read(beginning.data(), 2000);
  EXPECT_THAT(prompts.front(), ::testing::EndsWith("\n" + beginning));
}

}  // namespace
}  // namespace mindloom
