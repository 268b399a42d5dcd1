// Import benchmark: documents per second for importing a folder of 1,000 man pages rendered to
// text through the import queue and the analysis (text extraction, the vector store with a
// Model2Vec embedder, the graph store, the queue file), the model's answers scripted, with the
// share of each stage; against a plain baseline in the same run: SQLite FTS5 indexing of the
// same files in one transaction.
//
// The stages are timed by wrappers around the analysis's seams, on the run's thread:
//   extraction  FileIngestionService::extractText
//   embedding   the store's embedder
//   store       from the end of extraction to the first model request, less the embedding
//               (normalising, the document file, the keyword index, the chunk lookup)
//   model       the scripted model's requests
//   graph       from the last model answer to the next file (the graph transaction, reports)
// The embedding model is a Model2Vec model of the shape of the store's default one: an uncased
// WordPiece vocabulary of 30,000 words (the pages' most frequent), 128 wide, random vectors.
//
// Needs man-db and man pages. Usage: import_bench [work folder]
// (default: import-bench-data beside the program; the rendered pages are kept there for the
// next run).

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "bench/common/ImportPipeline.h"
#include "bench/common/RandomModel2Vec.h"
#include "extract/FileIngestionService.h"
#include "extract/OCRService.h"
#include "ingest/AnalysisService.h"
#include "ingest/ImportTaskManager.h"
#include "ingest/LanguageModelChat.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/fixtures/EmbeddingModelFixture.h"
#include "vectorstore/SemblantKit.h"

extern char** environ;

using namespace mindloom;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDocuments = 1000;
constexpr int kWarmUpDocuments = 20;
constexpr std::size_t kVocabularySize = 30'000;
constexpr std::size_t kEmbeddingWidth = 128;
constexpr double kTargetMilliseconds = 5.0;

void require(bool condition, const std::string& what) {
  if (condition) return;
  std::fprintf(stderr, "import_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string readFile(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::stringstream buffer;
  buffer << stream.rdbuf();
  return buffer.str();
}

// ---- The corpus: man pages rendered to text by man-db

// Runs `arguments` with MANWIDTH=80, its standard output into `output`; its exit status.
int run(const std::vector<std::string>& arguments, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = {"MANWIDTH=80"};
  for (char** variable = environ; *variable; ++variable)
    if (!std::string_view(*variable).starts_with("MANWIDTH=") &&
        !std::string_view(*variable).starts_with("MAN_KEEP_FORMATTING="))
      environment.emplace_back(*variable);
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// kDocuments pages of section 1 (regular files only, so no page comes twice through a link),
// each rendered once into <folder>/<name>.txt; pages that render to almost nothing are skipped.
std::vector<fs::path> manPageTexts(const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<fs::path> texts;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".txt" && entry.file_size() > 0) texts.push_back(entry.path());
  if (texts.size() >= kDocuments) {
    std::sort(texts.begin(), texts.end());
    texts.resize(kDocuments);
    return texts;
  }
  std::vector<fs::path> pages;
  for (const auto& entry : fs::directory_iterator("/usr/share/man/man1"))
    if (entry.is_regular_file() && !entry.is_symlink()) pages.push_back(entry.path());
  std::sort(pages.begin(), pages.end());
  std::printf("rendering man pages into %s ...\n", folder.c_str());
  std::fflush(stdout);
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  std::vector<fs::path> rendered;
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 4; ++worker)
    workers.emplace_back([&] {
      for (std::size_t index = next++; index < pages.size(); index = next++) {
        {
          std::lock_guard lock(mutex);
          if (rendered.size() >= kDocuments) return;
        }
        std::string name = pages[index].filename().string();
        name = name.substr(0, name.find('.')) + "-" + std::to_string(index) + ".txt";
        const fs::path text = folder / name;
        if (run({"man", "-l", "-E", "UTF-8", pages[index].string()}, text) != 0 ||
            fs::file_size(text) < 200) {
          fs::remove(text);
          continue;
        }
        std::lock_guard lock(mutex);
        rendered.push_back(text);
      }
    });
  for (auto& worker : workers) worker.join();
  require(rendered.size() >= kDocuments,
          "fewer than 1000 man pages could be rendered (install man-db and manpages)");
  return manPageTexts(folder);
}

// ---- The embedding model

void writeEmbeddingModel(const fs::path& folder, const std::vector<fs::path>& texts) {
  if (fs::exists(folder / "model.safetensors")) return;
  std::unordered_map<std::string, std::size_t> counts;
  for (const fs::path& file : texts) {
    std::string word;
    for (const char c : readFile(file) + " ") {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else if (!word.empty()) {
        ++counts[word];
        word.clear();
      }
    }
  }
  std::vector<std::pair<std::string, std::size_t>> ranked(counts.begin(), counts.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<std::string> vocabulary;
  for (const auto& [word, count] : ranked) {
    if (vocabulary.size() + 2 >= kVocabularySize) break;  // and [PAD], [UNK]
    vocabulary.push_back(word);
  }
  bench::writeRandomModel2Vec(folder, vocabulary, kEmbeddingWidth);
}

// ---- Timing the stages

struct Event {
  enum class Kind { Extraction, Embedding, Model };
  Kind kind;
  Clock::time_point start, end;
};

class Timeline {
 public:
  template <typename Work>
  auto time(Event::Kind kind, Work&& work) {
    const auto start = Clock::now();
    struct Record {
      Timeline& timeline;
      Event::Kind kind;
      Clock::time_point start;
      ~Record() {
        std::lock_guard lock(timeline.m_mutex);
        timeline.m_events.push_back({kind, start, Clock::now()});
      }
    } record{*this, kind, start};
    return work();
  }
  std::vector<Event> events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<Event> m_events;
};

class TimedEmbedder : public semblant::SemblantEmbedder {
 public:
  TimedEmbedder(std::shared_ptr<semblant::SemblantEmbedder> inner, Timeline& timeline)
      : m_inner(std::move(inner)), m_timeline(timeline) {}
  std::int64_t dimension() override { return m_inner->dimension(); }
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) override {
    return m_timeline.time(Event::Kind::Embedding, [&] { return m_inner->embed(texts); });
  }
  std::vector<float> embed(const std::string& text) override { return m_inner->embed(text); }
  void prepare(std::stop_token stop) override { m_inner->prepare(stop); }

 private:
  const std::shared_ptr<semblant::SemblantEmbedder> m_inner;
  Timeline& m_timeline;
};

// Answers at once: the text's first four distinct words of eight letters or more are its
// entities, and each is related to the first.
class ScriptedModel : public LanguageModelChat {
 public:
  explicit ScriptedModel(Timeline& timeline) : m_timeline(timeline) {}
  std::string chat(const std::vector<LLMChatMessage>& messages, const std::string&,
                   std::stop_token) override {
    return m_timeline.time(Event::Kind::Model, [&] {
      const std::string& prompt = messages.front().content;
      const std::size_t textStart = prompt.starts_with("/no_think")
                                        ? prompt.find("\nText:\n") + 7
                                        : prompt.find("### Text to Process\n") + 20;
      std::vector<std::string> words;
      std::string word;
      for (const char c : prompt.substr(textStart) + " ") {
        if (std::isalpha(static_cast<unsigned char>(c))) {
          word += c;
          continue;
        }
        if (word.size() >= 8 && std::find(words.begin(), words.end(), word) == words.end() &&
            words.size() < 4)
          words.push_back(word);
        word.clear();
      }
      std::string answer;
      for (std::size_t index = 0; index < words.size(); ++index)
        answer += prompt.starts_with("/no_think")
                      ? (index > 0 ? words[index] + "|related_to|" + words[0] + "\n" : std::string())
                      : words[index] + "|Concept|A term of the page\n";
      return answer;
    });
  }

 private:
  Timeline& m_timeline;
};

struct StageTotals {
  double extraction = 0, embedding = 0, store = 0, graph = 0, model = 0;
  double other() const { return extraction + embedding + store + graph; }
};

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Per-file stages from the run thread's events; each file starts with its extraction and ends
// where the next one starts (the last at `end`).
StageTotals stagesOf(const std::vector<Event>& events, Clock::time_point end) {
  StageTotals totals;
  for (std::size_t index = 0; index < events.size();) {
    const Event& extraction = events[index];
    std::size_t next = index + 1;
    while (next < events.size() && events[next].kind != Event::Kind::Extraction) ++next;
    const Clock::time_point fileEnd = next < events.size() ? events[next].start : end;
    totals.extraction += seconds(extraction.end - extraction.start);
    double embedding = 0, model = 0;
    std::optional<Clock::time_point> firstModel, lastModel;
    for (std::size_t event = index + 1; event < next; ++event) {
      const double length = seconds(events[event].end - events[event].start);
      if (events[event].kind == Event::Kind::Embedding) embedding += length;
      if (events[event].kind == Event::Kind::Model) {
        model += length;
        if (!firstModel) firstModel = events[event].start;
        lastModel = events[event].end;
      }
    }
    totals.embedding += embedding;
    totals.model += model;
    totals.store += seconds(firstModel.value_or(fileEnd) - extraction.end) - embedding;
    if (lastModel) totals.graph += seconds(fileEnd - *lastModel);
    index = next;
  }
  return totals;
}

// ---- One import through the queue

struct ImportResult {
  double seconds = 0;
  StageTotals stages;
  std::size_t documents = 0, documentNodes = 0, entityNodes = 0;
  bool completed = false;
};

ImportResult importFolder(const fs::path& documents, const fs::path& embeddingModel,
                          const std::vector<fs::path>& files) {
  fs::remove_all(documents);
  Timeline timeline;
  ScriptedModel model(timeline);
  // The model loads once, outside the timing, as it would for a second import.
  bench::ImportPipeline pipeline(
      documents, embeddingModel,
      [&timeline](std::shared_ptr<semblant::SemblantEmbedder> embedder) {
        return std::make_shared<TimedEmbedder>(std::move(embedder), timeline);
      },
      [&timeline](FileIngestionService& extraction, const fs::path& file, std::stop_token stop) {
        return timeline.time(Event::Kind::Extraction, [&] { return extraction.extractText(file, stop); });
      },
      model, "Man pages");
  const KnowledgeBaseMetadata& kb = pipeline.knowledgeBase();

  ImportResult result;
  const auto start = Clock::now();
  pipeline.queue().createTask(kb, files);
  const auto end = pipeline.waitForRunEnd();
  pipeline.queue().waitForSaves();
  result.seconds = seconds(end - start);
  result.stages = stagesOf(timeline.events(), end);
  result.completed = !pipeline.queue().tasks().empty() &&
                     pipeline.queue().tasks().front().status == ImportTaskStatus::Completed;
  pipeline.quit();
  result.documents = static_cast<std::size_t>(pipeline.vectorStores().store(kb)->documentCount());
  for (const GraphNode& node :
       pipeline.graphStores().store(pipeline.registry().databaseURL(kb.id))->fetchGraph().nodes) {
    if (node.type == NodeType::Document) ++result.documentNodes;
    if (node.type == NodeType::Entity) ++result.entityNodes;
  }
  return result;
}

// The median time of a synchronous write of one 4 KB block in `folder`: each document's
// files are synced to disk (its vector document and folder, the graph's journal and database),
// so on a shared disk the stages other than the model follow this far more than our code.
double fsyncMilliseconds(const fs::path& folder) {
  const fs::path probe = folder / "fsync-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  require(fd >= 0, "cannot write in the work folder");
  std::vector<double> times;
  const std::string block(4096, 'x');
  for (int round = 0; round < 21; ++round) {
    require(::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()),
            "cannot write the probe");
    const auto start = Clock::now();
    ::fsync(fd);
    times.push_back(seconds(Clock::now() - start) * 1000.0);
  }
  ::close(fd);
  fs::remove(probe);
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// ---- The baseline: SQLite FTS5, one transaction

double fts5Seconds(const fs::path& database, const std::vector<fs::path>& files, std::int64_t* rows) {
  fs::remove(database);
  sqlite3* db = nullptr;
  require(sqlite3_open(database.c_str(), &db) == SQLITE_OK, "cannot open the FTS5 database");
  const auto execute = [&](const char* sql) {
    require(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
  };
  const auto start = Clock::now();
  execute("CREATE VIRTUAL TABLE documents USING fts5(path, body)");
  execute("BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO documents (path, body) VALUES (?, ?)", -1, &insert, nullptr);
  for (const fs::path& file : files) {
    const std::string body = readFile(file);
    sqlite3_bind_text(insert, 1, file.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    require(sqlite3_step(insert) == SQLITE_DONE, sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  execute("COMMIT");
  const double elapsed = seconds(Clock::now() - start);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM documents WHERE documents MATCH 'options'", -1, &count,
                     nullptr);
  sqlite3_step(count);
  *rows = sqlite3_column_int64(count, 0);
  sqlite3_finalize(count);
  sqlite3_close(db);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const fs::path work =
      argc > 1 ? fs::path(argv[1])
               : fs::absolute(fs::path(argv[0])).lexically_normal().parent_path() / "import-bench-data";
  const std::vector<fs::path> files = manPageTexts(work / "man-text");
  std::uintmax_t bytes = 0;
  for (const fs::path& file : files) bytes += fs::file_size(file);
  writeEmbeddingModel(work / "model2vec", files);

  // Checked first, on a few pages: every page becomes a document and a node, with entities.
  const std::vector<fs::path> sample(files.begin(), files.begin() + kWarmUpDocuments);
  const ImportResult check = importFolder(work / "documents", work / "model2vec", sample);
  require(check.completed && check.documents == sample.size() && check.documentNodes == sample.size() &&
              check.entityNodes > 0,
          "the check import did not store every page");

  const double fsyncBefore = fsyncMilliseconds(work);
  const ImportResult ours = importFolder(work / "documents", work / "model2vec", files);
  const double fsyncAfter = fsyncMilliseconds(work);
  require(ours.completed && ours.documents == files.size() && ours.documentNodes == files.size(),
          "the import did not store every page");
  std::int64_t matches = 0;
  const double baseline = fts5Seconds(work / "fts5.sqlite", files, &matches);
  require(matches > 0, "the FTS5 baseline finds nothing");
  fs::remove_all(work / "documents");
  fs::remove(work / "fts5.sqlite");

  const double perDocument = 1000.0 / static_cast<double>(files.size());
  const StageTotals& s = ours.stages;
  const double staged = s.other() + s.model;
  std::printf(
      "import_bench: %zu man pages rendered to text (%.1f MB), Model2Vec embedder (%zu words, %zu wide)\n",
      files.size(), static_cast<double>(bytes) / 1e6, kVocabularySize, kEmbeddingWidth);
  std::printf("  import through the queue: %.2f s, %.0f documents/s (%zu documents, %zu entity nodes)\n",
              ours.seconds, static_cast<double>(files.size()) / ours.seconds, ours.documents,
              ours.entityNodes);
  std::printf("  per document, ms (share of the run thread's time):\n");
  const auto stage = [&](const char* name, double total) {
    std::printf("    %-22s %7.3f  (%4.1f%%)\n", name, total * perDocument, 100.0 * total / staged);
  };
  stage("extraction", s.extraction);
  stage("embedding", s.embedding);
  stage("vector store", s.store);
  stage("graph", s.graph);
  stage("model (scripted)", s.model);
  std::printf("  stages other than the model: %.3f ms per document (target < %.0f ms: %s)\n",
              s.other() * perDocument, kTargetMilliseconds,
              s.other() * perDocument < kTargetMilliseconds ? "met" : "NOT met");
  std::printf(
      "  fsync of a 4 KB block in the work folder, median: %.2f ms before the import, %.2f ms after\n",
      fsyncBefore, fsyncAfter);
  std::printf("  baseline, SQLite %s FTS5, the same files in one transaction: %.2f s, %.0f documents/s\n",
              sqlite3_libversion(), baseline, static_cast<double>(files.size()) / baseline);
  std::printf("  ratio, import time / baseline time: %.1f\n", ours.seconds / baseline);
  return 0;
}
