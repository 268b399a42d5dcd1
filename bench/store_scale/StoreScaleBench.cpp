// Store scale benchmark: a knowledge base's vector store opened and searched the way the
// application does it (file storage, hybrid engine behind the keyword fallback, 15 hits at
// threshold 0.25), for two stores generated on first use:
//   large  one large text document (200 MB with --large-mb 200; 20 MB by default) and 1,000
//          documents of 1-4 KB;
//   many   100,000 documents of 1-4 KB.
// Each measurement runs in a fresh child process, so peak memory (VmHWM) is its own:
//   rebuild      a new file storage reading every document file, with the document cache
//                removed first (the first open after an import), writing the cache
//   load         a new file storage reading every document (the store's open), from the cache
//   first search the first hybrid search of a new store (open, load, keyword index, matrix),
//                once with the keyword cache removed first (the first search after an import,
//                writing the cache) and once with it in place
//   later        the median of further hybrid searches with other queries
//   peak memory  the child's high-water mark, against the stored text
// Baselines in the same run: reading the raw bytes of every file (one thread), and Python's
// json module loading the same files (python3 -c, timed by Python itself), which the target
// compares with the load that reads those files (no document cache).
// The embedder is a hashing bag of words of the store's default width (128), so that queries
// and documents share directions without a model.
//
// Usage: store_scale [--large-mb N] [--many N] [--runs N] [--dir FOLDER] [--only large|many]
// (default folder: store-scale-data beside the program; generated stores are kept there).

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "storeadapter/KeywordFallbackSearchEngine.h"
#include "vectorstore/BM25SearchEngine.h"
#include "vectorstore/FileStorageProvider.h"
#include "vectorstore/HybridSearchEngine.h"
#include "vectorstore/SemblantEmbedder.h"
#include "vectorstore/SemblantKit.h"
#include "vectorstore/VectorMath.h"

namespace fs = std::filesystem;
using namespace semblant;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDimension = 128;
constexpr std::int64_t kNumResults = 15;  // the chat's 5 hits times the search tool's factor 3
constexpr float kThreshold = 0.25f;
constexpr std::size_t kVocabulary = 40'000;
constexpr int kLaterSearches = 7;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void require(bool condition, const std::string& what) {
  if (condition) return;
  std::fprintf(stderr, "store_scale: %s\n", what.c_str());
  std::exit(1);
}

// ---- Text and embeddings

// Pseudo words with a Zipf-like frequency, a few of them accented, as in real prose.
class WordSource {
 public:
  explicit WordSource(std::uint32_t seed) : m_random(seed) {
    std::mt19937 wordRandom(7);
    for (std::size_t i = 0; i < kVocabulary; ++i) {
      std::string word;
      const int length = 2 + static_cast<int>(wordRandom() % 9);
      for (int c = 0; c < length; ++c) word += static_cast<char>('a' + wordRandom() % 26);
      if (i % 997 == 13) word += "\xC3\xA9";  // é
      m_words.push_back(std::move(word));
    }
  }
  const std::string& next() {
    // Inverse of a power law over ranks: rank ~ u^3 * vocabulary favours the first words.
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(m_random);
    return m_words[static_cast<std::size_t>(u * u * u * (kVocabulary - 1))];
  }
  const std::string& word(std::size_t rank) const { return m_words[rank % kVocabulary]; }
  void appendText(std::string& text, std::size_t bytes) {
    const std::size_t end = text.size() + bytes;
    int inSentence = 0;
    while (text.size() < end) {
      text += next();
      if (++inSentence == 14) {
        text += ".\n";
        inSentence = 0;
      } else {
        text += ' ';
      }
    }
  }

 private:
  std::mt19937 m_random;
  std::vector<std::string> m_words;
};

// Signed feature hashing of the first 2,000 words, unit length.
class HashingEmbedder : public SemblantEmbedder {
 public:
  std::int64_t dimension() override { return kDimension; }
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> vectors;
    for (const std::string& text : texts) vectors.push_back(embedOne(text));
    return vectors;
  }
  using SemblantEmbedder::embed;

  static std::vector<float> embedOne(std::string_view text) {
    std::vector<float> vector(kDimension, 0.0f);
    int words = 0;
    std::size_t position = 0;
    while (position < text.size() && words < 2000) {
      while (position < text.size() && !std::isalnum(static_cast<unsigned char>(text[position]))) ++position;
      const std::size_t start = position;
      while (position < text.size() && (std::isalnum(static_cast<unsigned char>(text[position])) ||
                                        static_cast<unsigned char>(text[position]) >= 0x80))
        ++position;
      if (position == start) break;
      const std::size_t hash = std::hash<std::string_view>()(text.substr(start, position - start));
      vector[hash % kDimension] += (hash >> 20) & 1 ? 1.0f : -1.0f;
      ++words;
    }
    if (VectorMath::l2Norm(vector) <= 1e-10f) vector[0] = 1.0f;
    return VectorMath::normalize(vector);
  }
};

// Writes the document file as the store does (its own coding, pretty-printed), without the
// atomic write's fsync, which would make generating 100,000 files take minutes.
void writeDocumentFile(const fs::path& folder, const SemblantDocument& document) {
  const nlohmann::ordered_json json = document;
  std::ofstream(folder / (document.id.toString() + ".json"), std::ios::binary) << json.dump(2);
}

void writeSmallDocuments(const fs::path& folder, WordSource& words, int count, std::uint32_t seed) {
  std::mt19937 random(seed);
  for (int i = 0; i < count; ++i) {
    std::string text;
    words.appendText(text, 1024 + random() % 3072);
    auto embedding = HashingEmbedder::embedOne(text);
    writeDocumentFile(folder, SemblantDocument(std::nullopt, std::move(text), std::move(embedding)));
  }
}

struct StoreShape {
  std::string name;
  std::size_t largeBytes = 0;
  int smallDocuments = 0;
};

// Generates the store once; a marker file records what it holds.
fs::path ensureStore(const fs::path& root, const StoreShape& shape) {
  const fs::path folder = root / shape.name / "kb_store";
  const std::string marker =
      std::to_string(shape.largeBytes) + " " + std::to_string(shape.smallDocuments) + " v1";
  const fs::path markerFile = root / shape.name / "shape";
  {
    std::ifstream in(markerFile);
    std::string line;
    if (std::getline(in, line) && line == marker) return folder;
  }
  std::printf("generating %s store ...\n", shape.name.c_str());
  std::fflush(stdout);
  fs::remove_all(root / shape.name);
  fs::create_directories(folder);
  // In a child, so the parent forks its measurements from a small process.
  const pid_t child = fork();
  require(child >= 0, "fork failed");
  if (child == 0) {
    WordSource words(11);
    if (shape.largeBytes > 0) {
      std::string text;
      text.reserve(shape.largeBytes + 64);
      words.appendText(text, shape.largeBytes);
      auto embedding = HashingEmbedder::embedOne(text);
      writeDocumentFile(folder, SemblantDocument(std::nullopt, std::move(text), std::move(embedding)));
    }
    writeSmallDocuments(folder, words, shape.smallDocuments, 5);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  require(WIFEXITED(status) && WEXITSTATUS(status) == 0, "generating the store failed");
  std::ofstream(markerFile) << marker << '\n';
  return folder;
}

// ---- Measurements (each in a child process)

long peakKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Figures {
  double rebuildSeconds = 0;  // load with no document cache, writing it
  double rebuildPeakMegabytes = 0;
  double loadSeconds = 0;
  double firstSearchSeconds = 0;
  double firstLoadSeconds = 0;           // the share of the first search spent loading
  double firstSearchRebuildSeconds = 0;  // the first search with no keyword cache, writing it
  double laterSearchSeconds = 0;
  double rawReadSeconds = 0;
  double peakMegabytes = 0;
  double loadPeakMegabytes = 0;
  double textMegabytes = 0;
  double fileMegabytes = 0;
};

template <typename Document>
double textSize(const Document& document) {
  if constexpr (requires { document->text; })
    return static_cast<double>(document->text.size());
  else
    return static_cast<double>(document.text.size());
}

// Runs `work` in a child and returns the numbers it writes into the pipe.
template <typename Work>
std::vector<double> inChild(Work work) {
  int pipeEnds[2];
  require(pipe(pipeEnds) == 0, "pipe failed");
  const pid_t child = fork();
  require(child >= 0, "fork failed");
  if (child == 0) {
    close(pipeEnds[0]);
    const std::vector<double> numbers = work();
    const auto bytes = static_cast<ssize_t>(numbers.size() * sizeof(double));
    require(write(pipeEnds[1], numbers.data(), static_cast<std::size_t>(bytes)) == bytes,
            "pipe write failed");
    std::_Exit(0);
  }
  close(pipeEnds[1]);
  std::vector<double> numbers(16);
  const ssize_t got = read(pipeEnds[0], numbers.data(), numbers.size() * sizeof(double));
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  require(WIFEXITED(status) && WEXITSTATUS(status) == 0 && got > 0, "a measurement failed");
  numbers.resize(static_cast<std::size_t>(got) / sizeof(double));
  return numbers;
}

std::vector<std::string> queries() {
  WordSource words(3);
  std::vector<std::string> list;
  for (int i = 0; i < 1 + kLaterSearches; ++i)
    list.push_back(words.word(200 + 37 * i) + " " + words.word(1500 + 311 * i) + " " +
                   words.word(9000 + 5 * i));
  return list;
}

std::shared_ptr<SemblantSearchEngine> applicationEngine(const std::shared_ptr<SemblantEmbedder>& embedder,
                                                        const SemblantConfig& config) {
  HybridSearchEngine hybrid(VectorSearchEngine(embedder, config.memoryStrategy()),
                            std::make_shared<BM25SearchEngine>(1.2f, 0.75f), 0.5f, 10.0f, false);
  return std::make_shared<mindloom::KeywordFallbackSearchEngine>(std::move(hybrid));
}

// A store opened as the application opens a knowledge base's store.
struct OpenedStore {
  std::shared_ptr<FileStorageProvider> storage;
  std::unique_ptr<SemblantKit> kit;
};

OpenedStore openAsTheApplication(const fs::path& folder) {
  auto embedder = std::make_shared<HashingEmbedder>();
  SemblantConfig config("kb_store", folder.parent_path(), std::nullopt,
                        SemblantConfig::SearchOptions(10, 0.5f, 0.5f, 1.2f, 0.75f, 10.0f),
                        SemblantConfig::MemoryStrategy::automatic(10000, 4, 100, 4));
  auto storage = std::make_shared<FileStorageProvider>(folder);
  auto kit = std::make_unique<SemblantKit>(config, embedder, storage, applicationEngine(embedder, config));
  return {std::move(storage), std::move(kit)};
}

Figures measure(const fs::path& folder) {
  Figures figures;
  // Raw bytes, one thread: what any reader must at least do.
  const auto raw = inChild([&] {
    const auto start = Clock::now();
    double bytes = 0;
    std::vector<char> buffer(1 << 20);
    std::vector<char> content;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() != ".json") continue;  // the document files, as Python reads them
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      require(fd >= 0, "cannot open " + entry.path().string());
      content.clear();
      for (ssize_t count; (count = ::read(fd, buffer.data(), buffer.size())) > 0;)
        content.insert(content.end(), buffer.data(), buffer.data() + count);
      ::close(fd);
      bytes += static_cast<double>(content.size());
    }
    return std::vector<double>{seconds(start), bytes};
  });
  figures.rawReadSeconds = raw[0];
  figures.fileMegabytes = raw[1] / 1e6;

  // Load without the document cache: every file decoded, and the cache written anew.
  fs::remove(folder / ".document-cache");
  const auto rebuild = inChild([&] {
    const auto start = Clock::now();
    FileStorageProvider storage(folder);
    storage.loadDocumentSnapshot();
    const double elapsed = seconds(start);
    require(storage.lastScanStatistics().fromCache == 0, "the rebuild found a document cache");
    return std::vector<double>{elapsed, static_cast<double>(peakKilobytes()) / 1024.0};
  });
  figures.rebuildSeconds = rebuild[0];
  figures.rebuildPeakMegabytes = rebuild[1];

  // Load alone: a new storage reading every document, from the document cache.
  const auto load = inChild([&] {
    const auto start = Clock::now();
    FileStorageProvider storage(folder);
    const auto documents = storage.loadDocumentSnapshot();
    const double elapsed = seconds(start);
    require(storage.lastScanStatistics().readFromFiles == 0, "the load did not come from the document cache");
    double textBytes = 0;
    for (const auto& document : *documents) textBytes += textSize(document);
    return std::vector<double>{elapsed, textBytes, static_cast<double>(peakKilobytes()) / 1024.0};
  });
  figures.loadSeconds = load[0];
  figures.textMegabytes = load[1] / 1e6;
  figures.loadPeakMegabytes = load[2];

  // The first search with no keyword cache: the index counted from every text, and the cache
  // written for the runs below (the child waits for it as it ends).
  fs::remove(folder / ".keyword-cache");
  const auto rebuiltSearch = inChild([&] {
    const std::vector<std::string> texts = queries();
    const auto start = Clock::now();
    auto [storage, kit] = openAsTheApplication(folder);
    const bool found = !kit->search(SearchQuery::text(texts[0]), kNumResults, kThreshold).empty();
    const double elapsed = seconds(start);
    require(found, "the first search found nothing");
    return std::vector<double>{elapsed};
  });
  figures.firstSearchRebuildSeconds = rebuiltSearch[0];
  require(fs::exists(folder / ".keyword-cache"), "the first search wrote no keyword cache");

  // Open, first search, later searches, as the application runs them.
  const auto search = inChild([&] {
    const std::vector<std::string> texts = queries();
    const auto start = Clock::now();
    auto [storage, kit] = openAsTheApplication(folder);
    // Loading first changes nothing the search does (it reads the storage's list), but tells
    // the load apart from the indexing.
    storage->loadDocumentSnapshot();
    const double loadedSeconds = seconds(start);
    // Each result is dropped before the next search, as a screen replaces its results.
    const bool foundFirst = !kit->search(SearchQuery::text(texts[0]), kNumResults, kThreshold).empty();
    const double firstSeconds = seconds(start);
    require(foundFirst, "the first search found nothing");
    std::vector<double> later;
    for (int i = 1; i <= kLaterSearches; ++i) {
      const auto searchStart = Clock::now();
      const bool found =
          !kit->search(SearchQuery::text(texts[static_cast<std::size_t>(i)]), kNumResults, kThreshold)
               .empty();
      later.push_back(seconds(searchStart));
      require(found, "a later search found nothing");
    }
    std::sort(later.begin(), later.end());
    return std::vector<double>{firstSeconds, later[later.size() / 2],
                               static_cast<double>(peakKilobytes()) / 1024.0, loadedSeconds};
  });
  figures.firstSearchSeconds = search[0];
  figures.laterSearchSeconds = search[1];
  figures.peakMegabytes = search[2];
  figures.firstLoadSeconds = search[3];
  return figures;
}

// Python's json module loading every file of the folder: seconds and peak megabytes.
std::pair<double, double> pythonBaseline(const fs::path& folder) {
  const std::string script =
      "import json,os,sys,time,resource\n"
      "d=sys.argv[1]\n"
      "t=time.perf_counter()\n"
      "docs=[]\n"
      "for n in os.listdir(d):\n"
      "  if n.lower().endswith('.json'):\n"
      "    with open(os.path.join(d,n),'rb') as f: docs.append(json.load(f))\n"
      "print(time.perf_counter()-t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss/1024.0)\n";
  const std::string command = "python3 -c \"$STORE_SCALE_SCRIPT\" '" + folder.string() + "'";
  setenv("STORE_SCALE_SCRIPT", script.c_str(), 1);
  FILE* pipe = popen(command.c_str(), "r");
  require(pipe != nullptr, "cannot run python3");
  double secondsTaken = 0, megabytes = 0;
  const int read = std::fscanf(pipe, "%lf %lf", &secondsTaken, &megabytes);
  require(pclose(pipe) == 0 && read == 2, "python3 failed to load the store");
  return {secondsTaken, megabytes};
}

// The cores this process may run on (a taskset narrows them).
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void runShape(const fs::path& root, const StoreShape& shape, int runs, double firstTarget, double laterTarget,
              double peakRatioTarget) {
  const fs::path folder = ensureStore(root, shape);
  std::vector<Figures> all;
  std::vector<double> python, pythonPeak;
  for (int run = 0; run < runs; ++run) {
    all.push_back(measure(folder));
    const auto [pySeconds, pyPeak] = pythonBaseline(folder);
    python.push_back(pySeconds);
    pythonPeak.push_back(pyPeak);
  }
  auto pick = [&](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& figures : all) values.push_back(figures.*field);
    return median(values);
  };
  const double rebuild = pick(&Figures::rebuildSeconds), rebuildPeak = pick(&Figures::rebuildPeakMegabytes);
  const double load = pick(&Figures::loadSeconds), first = pick(&Figures::firstSearchSeconds),
               later = pick(&Figures::laterSearchSeconds),
               firstRebuild = pick(&Figures::firstSearchRebuildSeconds),
               firstLoad = pick(&Figures::firstLoadSeconds), raw = pick(&Figures::rawReadSeconds),
               peak = pick(&Figures::peakMegabytes), loadPeak = pick(&Figures::loadPeakMegabytes),
               text = all.front().textMegabytes, files = all.front().fileMegabytes, py = median(python),
               pyPeakMb = median(pythonPeak);
  auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  std::printf(
      "\n== %s: %zu MB large text, %d small documents; %.1f MB of text in %.1f MB of files "
      "(medians of %d runs)\n",
      shape.name.c_str(), shape.largeBytes / 1'000'000, shape.smallDocuments, text, files, runs);
  // Python reads the JSON files; the fair comparison is the open that reads them too, with no
  // document cache. The open from the cache is shown beside it.
  std::printf(
      "  load every document    %8.3f s   raw bytes %.3f s (x%.2f)   python json %.3f s: ours %.1fx faster "
      "(from the document cache, not the JSON files)\n",
      load, raw, load / raw, py, py / load);
  std::printf(
      "  load, cache rebuilt    %8.3f s   python json %.3f s: ours %.1fx faster reading the same JSON files "
      "(target >= 5x: %s; ours on %d cores, python on one); peak %.1f MB = %.2fx the stored text\n",
      rebuild, py, py / rebuild, verdict(py / rebuild >= 5.0), usableCores(), rebuildPeak,
      rebuildPeak / text);
  std::printf("  open + first search    %8.3f s   of which loading %.3f s   (target < %.1f s: %s)\n", first,
              firstLoad, firstTarget, verdict(first < firstTarget));
  std::printf("  first search, keyword cache rebuilt %8.3f s: with the cache %.1fx faster\n", firstRebuild,
              firstRebuild / first);
  std::printf("  later hybrid search    %8.1f ms  (target < %.0f ms: %s)\n", later * 1e3, laterTarget * 1e3,
              verdict(later < laterTarget));
  std::printf("  peak memory, load      %8.1f MB = %.2fx the stored text   python json %.1f MB\n", loadPeak,
              loadPeak / text, pyPeakMb);
  std::printf("  peak memory, searches  %8.1f MB = %.2fx the stored text", peak, peak / text);
  if (peakRatioTarget > 0)
    std::printf("   (target <= %.1fx: %s)", peakRatioTarget, verdict(peak / text <= peakRatioTarget));
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t largeMegabytes = 20;
  int many = 100'000;
  int runs = 3;
  std::string only;
  fs::path root = fs::path(argv[0]).parent_path() / "store-scale-data";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--large-mb")
      largeMegabytes = std::stoul(value);
    else if (option == "--many")
      many = std::stoi(value);
    else if (option == "--runs")
      runs = std::max(1, std::stoi(value));
    else if (option == "--dir")
      root = value;
    else if (option == "--only")
      only = value;
    else
      require(false, "unknown option " + option);
  }
  fs::create_directories(root);
  if (only.empty() || only == "large")
    runShape(root, {"large-" + std::to_string(largeMegabytes) + "mb", largeMegabytes * 1'000'000, 1000}, runs,
             5.0, 0.5, 1.5);
  if (only.empty() || only == "many")
    runShape(root, {"many-" + std::to_string(many), 0, many}, runs, 2.0, 0.05, 0);
  return 0;
}
