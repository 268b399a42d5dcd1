/*
 * Tests AnalysisService: its prompt builders, its entity and relation parsers, whole analyzeFiles
 * runs, documentId, settleInterruptedRun, and the LocalLLMStrategyChat adapter that its model
 * requests go through. The run fixture wires a service to an extractor that serves texts from a
 * map, to vector and graph stores in a temporary folder, and to a scripted language model. Each
 * test then reads the results back from the graph, the vector store, the model's recorded requests
 * and the captured log. The parser and run fixtures raise the analysis logger to debug, so tests
 * can check which level each line is logged at.
 */
#include "ingest/AnalysisService.h"

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QtConcurrent/QtConcurrentRun>
#include <cstdio>
#include <fstream>
#include <map>

#include "extract/IngestionError.h"
#include "ingest/AnalysisError.h"
#include "model/KnowledgeBaseMetadata.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "platform/base/Logging.h"
#include "platform/files/AppPaths.h"
#include "platform/files/AtomicFile.h"
#include "runtime/languagemodel/LocalLLMStrategy.h"
#include "runtime/languagemodel/MLXError.h"
#include "runtime/languagemodel/MLXLLMLoader.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/fixtures/HeldLogLine.h"
#include "tests/fixtures/HeldTinyChatModel.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TemporaryFolder.h"
#include "tests/fixtures/TinyChatModelFixture.h"
#include "tests/fixtures/WordHashEmbedder.h"
#include "tests/ingest/ScriptedLanguageModel.h"
#include "vectorstore/SemblantKit.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The "name/service" form of the logger that AnalysisDebugLog makes; LogCapture queries filter by
// it.
constexpr const char* kLogger = "ziz.mindloom.analysis/service";

// Lets the analysis's debug lines through while it exists, so a test sees which level each
// line has.
class AnalysisDebugLog {
 public:
  AnalysisDebugLog() { m_logger->set_level(spdlog::level::debug); }
  // Sets the level to info on the way out, whatever it was before the object was made.
  ~AnalysisDebugLog() { m_logger->set_level(spdlog::level::info); }

 private:
  // Initialised before the constructor body runs, so set_level acts on this logger.
  const std::shared_ptr<spdlog::logger> m_logger = platform::makeLogger("ziz.mindloom.analysis", "service");
};

// Splits on '\n' only, so a '\r' stays in its line. The result always has at least one element,
// and a trailing newline gives an empty last one: "a\nb\n" gives {"a", "b", ""}.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  result.push_back(text.substr(start));
  return result;
}

// Returns an empty string when times is 0.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// ---- Prompts and parsers

TEST(AnalysisPromptTest, TheEntityPromptHoldsTheDesignedSectionsThenTheText) {
  const std::string prompt = AnalysisService::entityPrompt("Ada Lovelace wrote the first program.");
  const auto lines = splitLines(prompt);
  const std::vector<std::string> headings = {"### Task", "### Extraction Rules", "### Output Format",
                                             "### Example", "### Text to Process"};
  std::vector<std::string> found;
  for (const auto& line : lines)
    if (line.starts_with("### ")) found.push_back(line);
  EXPECT_EQ(found, headings);
  EXPECT_THAT(prompt,
              HasSubstr("Prioritize the following categories: [Person, Location, Organization, Product, "
                        "Technology, Concept, Event]"));
  EXPECT_THAT(prompt,
              HasSubstr("For specialized fields, feel free to define the most appropriate custom type."));
  EXPECT_THAT(prompt,
              HasSubstr("\nOutput the list only. Each line must follow this format: Entity Name|Entity "
                        "Type|Core Description\n(No conversational filler or explanations).\n"));
  // Four numbered rules, three example lines of three fields each.
  int rules = 0, examples = 0;
  bool inRules = false, inExamples = false;
  for (const auto& line : lines) {
    if (line.starts_with("### ")) {
      // Each heading sets both flags afresh, so only lines under these two headings are counted.
      inRules = line == "### Extraction Rules";
      inExamples = line == "### Example";
      continue;
    }
    if (inRules && !line.empty()) {
      // Compared against ++rules, so the rules must be numbered 1. to 4. in order, with no gap.
      EXPECT_TRUE(line.starts_with(std::to_string(++rules) + ". ")) << line;
    }
    if (inExamples && !line.empty()) {
      ++examples;
      EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 2) << line;
    }
  }
  EXPECT_EQ(rules, 4);
  EXPECT_EQ(examples, 3);
  EXPECT_THAT(prompt, ::testing::EndsWith("\n### Text to Process\nAda Lovelace wrote the first program."));
}

TEST(AnalysisPromptTest, TheRelationPromptListsTheKnownEntitiesThenTheText) {
  // The known-entities line shows only "Name (Type)"; the exact match below would fail if "wrote
  // it" appeared in it.
  const std::vector<ExtractedEntity> entities = {{"Ada Lovelace", "Person", "wrote it"},
                                                 {"Analytical Engine", "Product", ""}};
  const auto lines = splitLines(AnalysisService::relationPrompt("The text.", entities));
  ASSERT_THAT(lines, SizeIs(14));
  EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 11),
              ElementsAre("/no_think",
                          "Analyze relationships between entities in the text, each line format: "
                          "Entity1|Relation|Entity2",
                          "", "Known Entities: Ada Lovelace (Person), Analytical Engine (Product)", "",
                          "Relation Types: works_for, located_in, created_by, part_of, related_to, etc.",
                          "Maximum 10, output list directly, no explanation needed.", "",
                          "Example:", AllOf(HasSubstr("|works_for|"), Not(HasSubstr("Beijing"))),
                          "Beijing|located_in|China"));
  EXPECT_THAT(std::vector(lines.begin() + 11, lines.end()), ElementsAre("", "Text:", "The text."));
}

TEST(AnalysisPromptTest, TheModelSeesTheFirst2000CharactersAsAReaderCountsThem) {
  // "é" written as e and a combining accent: two code points, three bytes, one character.
  const std::string accented = "e\u0301";
  // That is 2100 characters, the 2000th being Z. A cut by characters keeps Z and nothing after it.
  // A cut at 2000 bytes would keep only about 666 accented characters, since each one is 3 bytes.
  const std::string text = repeat(accented, 1999) + "Z" + repeat(accented, 100);
  for (const std::string& prompt :
       {AnalysisService::entityPrompt(text), AnalysisService::relationPrompt(text, {})}) {
    EXPECT_THAT(prompt, ::testing::EndsWith(repeat(accented, 1999) + "Z"));
    EXPECT_THAT(prompt, Not(HasSubstr("Z" + accented)));
  }
  // Text shorter than the limit is passed whole.
  EXPECT_THAT(AnalysisService::entityPrompt("short"), ::testing::EndsWith("\nshort"));
}

class AnalysisParserTest : public ::testing::Test {
 protected:
  AnalysisDebugLog m_debug;
  testing::LogCapture m_log;
  // Built with no dependencies; the parsers use none of them.
  AnalysisService m_service{{}};
};

TEST_F(AnalysisParserTest, ReadsEntityLinesAndDropsWhatDoesNotFit) {
  // Names must be 2 to 49 characters long: "A" (1) is dropped, 49 x's are kept, and 50 are
  // dropped.
  const std::string fortyNine = repeat("x", 49);
  const struct {
    const char* name;
    std::string answer;
    std::vector<ExtractedEntity> entities;
  } cases[] = {
      {"three fields, spaces trimmed",
       "  Ada Lovelace | Person | Wrote the first program \n",
       {{"Ada Lovelace", "Person", "Wrote the first program"}}},
      {"closed think block",
       "<think>\nA|B|C\nreasoning\n</think>\nAda|Person|Mathematician",
       {{"Ada", "Person", "Mathematician"}}},
      {"unclosed think block is read whole",
       "<think>\nHmm|Thought|a step\nAda|Person|x",
       {{"Hmm", "Thought", "a step"}, {"Ada", "Person", "x"}}},
      {"two fields, empty type allowed", "Ada|Person\nBob|", {{"Ada", "Person", ""}, {"Bob", "", ""}}},
      {"a description is cut at its first bar", "Ada|Person|one|two", {{"Ada", "Person", "one"}}},
      {"name lengths",
       "A|Person|too short\n" + fortyNine + "|T|ok\n" + fortyNine + "x|T|too long",
       {{fortyNine, "T", "ok"}}},
      {"name length counts characters, not bytes",
       "知识|Concept|two ideographs",
       {{"知识", "Concept", "two ideographs"}}},
      {"bullets, placeholders and preambles",
       "- "
       "Ada|Person|bulleted\n实体名称|类型|描述\n示例|x|y\n以下是提取的实体：\n根据文本|x|"
       "y\n接下来\n我提取了实体\nAda|Person|kept",
       {{"Ada", "Person", "kept"}}},
      {"a line without a bar", "Just a sentence.\nAda|Person|x", {{"Ada", "Person", "x"}}},
      {"every kind of line break",
       "Ada|P|a\r\nBob|P|b\rCyd|P|c\u2028Dee|P|d\u0085Eve|P|e",
       {{"Ada", "P", "a"}, {"Bob", "P", "b"}, {"Cyd", "P", "c"}, {"Dee", "P", "d"}, {"Eve", "P", "e"}}},
      {"duplicates stay", "Ada|Person|a\nAda|Person|b", {{"Ada", "Person", "a"}, {"Ada", "Person", "b"}}},
      {"nothing usable", "I could not find any entities.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m_service.parseEntities(c.answer), c.entities);
  }
}

TEST_F(AnalysisParserTest, ReportsThinkBlocksAndKeepsModelTextOutOfInfoLogs) {
  // The text after </think> starts with a newline, so it splits into an empty line, the preamble
  // and one entity: 3 lines. The unclosed block in the next call is read whole, as 1 line. The
  // entity's name reaches only the debug log.
  m_service.parseEntities("<think>x</think>\n以下是实体：\nSecret Name|Person|x");
  m_service.parseEntities("<think>never closed");
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::info),
              ElementsAre("🧠 Stripped <think> block, processing actual output",
                          "🔍 Parsing 3 lines from LLM response", "📊 Total parsed entities: 1",
                          "🔍 Parsing 1 lines from LLM response", "📊 Total parsed entities: 0"));
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err),
              ElementsAre("⚠️ Response contains incomplete <think> block, may be truncated"));
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::debug),
              ElementsAre("⏭️ Skipping preamble line: 以下是实体：",
                          "✅ Parsed entity: Secret Name (Person)"));
}

// Both ends must match known names exactly, including case. Extra fields are ignored, and the
// relation word must not be empty once trimmed.
TEST_F(AnalysisParserTest, ReadsRelationsBetweenKnownEntitiesOnly) {
  const std::vector<ExtractedEntity> entities = {{"Ada", "Person", ""}, {"Engine", "Product", ""}};
  const struct {
    const char* name;
    std::string answer;
    std::vector<ExtractedRelation> relations;
  } cases[] = {
      {"known ends", " Ada | designed | Engine ", {{"Ada", "designed", "Engine"}}},
      {"extra fields ignored", "Ada|designed|Engine|in 1837", {{"Ada", "designed", "Engine"}}},
      {"think block", "<think>Ada|x|Engine</think>\nEngine|used_by|Ada", {{"Engine", "used_by", "Ada"}}},
      {"an end differing in case", "ada|designed|Engine", {}},
      {"an unknown end", "Ada|knows|Babbage", {}},
      {"two fields", "Ada|designed", {}},
      {"an empty relation word", "Ada| |Engine", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m_service.parseRelations(c.answer, entities), c.relations);
  }
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::debug),
              Contains("Parsed 1 relations from LLM response"));
}

// ---- The analysis run

KnowledgeBaseMetadata knowledgeBase(std::string name) {
  // Each call makes a fresh id, so each knowledge base gets store files of its own; the embedding
  // dimension is 768 and there is no description.
  return KnowledgeBaseMetadata{Uuid::random(), std::move(name), currentTimestamp(), std::nullopt, 768};
}

class AnalysisRunTest : public ::testing::Test {
 protected:
  AnalysisRunTest() {
    fs::create_directories(documents());
    // Three entities by default. Of the two relation lines, "Ada|knows|Nobody" names unknown ends
    // and is dropped.
    m_model.entityAnswer = [](const std::string&) {
      return "Ada Lovelace|Person|Wrote the first program\nAnalytical Engine|Product|A mechanical computer\n"
             "Charles Babbage|Person|Designed the engine";
    };
    m_model.relationAnswer = [](const std::string&) {
      return "Charles Babbage|created_by|Analytical Engine\nAda|knows|Nobody";
    };
  }

  fs::path documents() const { return m_folder / "Documents"; }
  // The same path the service's path function gives, so graph() opens the database the service
  // writes.
  fs::path databaseFile() const { return documents() / ("kb_" + m_kb.id.toString() + ".sqlite"); }
  std::shared_ptr<KnowledgeGraphStore> graph() { return m_graphStores.store(databaseFile()); }
  std::string extract(const fs::path& file) {
    // locked.txt fails with an IngestionError that carries a cause, and a name missing from
    // m_texts throws runtime_error("unreadable"); the expected failure reasons come from these two
    // paths.
    if (file.filename() == "locked.txt") throw IngestionError::fileReadFailed("permission denied");
    const auto found = m_texts.find(file.filename().string());
    if (found == m_texts.end()) throw std::runtime_error("unreadable");
    return found->second;
  }
  // The second field is left empty; the moved.txt case below shows that a set value becomes the
  // file's failure reason.
  ImportFile file(const std::string& name) { return ImportFile{m_folder / "files" / name, std::nullopt}; }
  // The analysis as the application makes it after a restart, over the vector stores opened again;
  // it reads no file.
  AnalysisService restartedAnalysis(SemblantKitManager& vectorStores) {
    // The empty first dependency means no extractor, so this service cannot read files.
    return AnalysisService(
        {{},
         &vectorStores,
         &m_graphStores,
         [this](const Uuid& id) { return documents() / ("kb_" + id.toString() + ".sqlite"); },
         &m_model});
  }
  std::vector<GraphNode> nodesOf(NodeType type) {
    std::vector<GraphNode> nodes;
    for (const GraphNode& node : graph()->fetchGraph().nodes)
      if (node.type == type) nodes.push_back(node);
    return nodes;
  }

  // Declared before m_vectorStores, whose initialiser calls documents(); members are built in this
  // order and destroyed in reverse, so m_service goes before the stores and the model it points
  // to.
  testing::TemporaryFolder m_folder;
  AnalysisDebugLog m_debug;
  testing::LogCapture m_log;
  KnowledgeBaseMetadata m_kb = knowledgeBase("Research");
  std::map<std::string, std::string> m_texts;
  std::shared_ptr<testing::WordHashEmbedder> m_embedder = std::make_shared<testing::WordHashEmbedder>();
  // Every store opened by this manager gets the same embedder.
  SemblantKitManager m_vectorStores{documents(), [this] { return m_embedder; }};
  KnowledgeGraphStoreCache m_graphStores;
  testing::ScriptedLanguageModel m_model;
  AnalysisService m_service{
      {[this](const fs::path& file, std::stop_token) { return extract(file); }, &m_vectorStores,
       &m_graphStores, [this](const Uuid& id) { return documents() / ("kb_" + id.toString() + ".sqlite"); },
       &m_model}};
};

TEST_F(AnalysisRunTest, AnalysesEmptyUnreadableAndGoodFilesAndReportsEachOne) {
  const std::string text = "Ada Lovelace wrote notes on the Analytical Engine of Charles Babbage.\n\n" +
                           repeat("More words follow here. ", 40);
  // broken.txt has no entry, so reading it fails with "unreadable"; blank.txt holds only
  // whitespace and so yields no text.
  m_texts = {{"empty.txt", ""}, {"good.txt", text}, {"blank.txt", " \n\t \n"}};
  const Uuid task = Uuid::random();
  std::vector<std::string> started;
  std::vector<std::pair<std::string, double>> progress;
  std::vector<std::string> completed;
  std::vector<std::pair<std::string, std::string>> failed;
  AnalysisCallbacks callbacks;
  callbacks.onFileStarted = [&](const std::string& name) { started.push_back(name); };
  callbacks.onProgress = [&](const std::string& name, double fraction) {
    progress.emplace_back(name, fraction);
  };
  callbacks.onFileCompleted = [&](const std::string& name) { completed.push_back(name); };
  callbacks.onFileFailed = [&](const std::string& name, const std::string& reason) {
    failed.emplace_back(name, reason);
  };

  const std::vector<ImportFile> files = {file("empty.txt"), file("broken.txt"),
                                         file("good.txt"),  {m_folder / "gone" / "moved.txt", "no such file"},
                                         file("blank.txt"), file("locked.txt")};
  // startIndex 3 and totalCount 10: file k of the list reports (3 + k + 1) / 10, giving 0.4 to
  // 0.9, and sits at task position 3 + k.
  m_service.analyzeFiles(task, files, m_kb, 3, 10, callbacks);

  EXPECT_THAT(started,
              ElementsAre("empty.txt", "broken.txt", "good.txt", "moved.txt", "blank.txt", "locked.txt"));
  // Progress is reported for failed files as well as good ones.
  EXPECT_THAT(progress, ElementsAre(std::pair<std::string, double>{"empty.txt", 0.4},
                                    std::pair<std::string, double>{"broken.txt", 0.5},
                                    std::pair<std::string, double>{"good.txt", 0.6},
                                    std::pair<std::string, double>{"moved.txt", 0.7},
                                    std::pair<std::string, double>{"blank.txt", 0.8},
                                    std::pair<std::string, double>{"locked.txt", 0.9}));
  // Only the file that became a document is completed; every other one fails with the reason
  // the user reads: the reader's cause in plain words, or what went wrong.
  EXPECT_THAT(completed, ElementsAre("good.txt"));
  const std::string locked = "permission denied";
  EXPECT_THAT(failed, ElementsAre(std::pair<std::string, std::string>{"empty.txt", "no text found"},
                                  std::pair<std::string, std::string>{"broken.txt", "unreadable"},
                                  std::pair<std::string, std::string>{"moved.txt", "no such file"},
                                  std::pair<std::string, std::string>{"blank.txt", "no text found"},
                                  std::pair<std::string, std::string>{"locked.txt", locked}));
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err),
              ElementsAre("Failed to process file empty.txt: no text found",
                          "Failed to process file broken.txt: unreadable",
                          "Failed to process file moved.txt: no such file",
                          "Failed to process file blank.txt: no text found",
                          "Failed to process file locked.txt: " + locked));

  // Only the good file left a document and a node, under the identifier of its position.
  const Uuid id = AnalysisService::documentId(task, 5);
  const auto documents = nodesOf(NodeType::Document);
  ASSERT_THAT(documents, SizeIs(1));
  const GraphNode& node = documents[0];
  EXPECT_EQ(node.id, id);
  EXPECT_EQ(node.label, "good.txt");
  // The text is 1031 characters (69 + 2 + 40 x 24), so the summary is cut at 500 while the prompt
  // below carries the text whole.
  EXPECT_EQ(node.summary, text.substr(0, 500));
  EXPECT_EQ(node.metadata.value,
            (std::map<std::string, std::string>{{"filePath", (m_folder / "files" / "good.txt").string()},
                                                {"sourceFile", "good.txt"}}));
  const auto stored = m_vectorStores.store(m_kb)->getAllDocuments();
  ASSERT_THAT(stored, SizeIs(1));
  EXPECT_EQ(stored[0].id, id);
  // The vector store keeps the normalised form of the text, not the raw text.
  EXPECT_EQ(stored[0].text, SemblantKitManager::normalize(text));

  // Its entities, a "contains" edge to each and the one relation whose ends are both known.
  std::map<std::string, Uuid> entityIds;
  for (const GraphNode& entity : nodesOf(NodeType::Entity)) entityIds[entity.label] = entity.id;
  ASSERT_THAT(entityIds, SizeIs(3));
  std::vector<std::tuple<Uuid, Uuid, std::string, double>> edges;
  for (const GraphEdge& edge : graph()->fetchGraph().edges)
    edges.emplace_back(edge.sourceId, edge.targetId, edge.relation, edge.weight);
  // Each "contains" edge has weight 1.0 and the model's relation has 0.8. "Ada|knows|Nobody" left
  // no edge, because neither of its ends is a known entity.
  EXPECT_THAT(edges, ::testing::UnorderedElementsAre(
                         std::tuple{id, entityIds["Ada Lovelace"], std::string("contains"), 1.0},
                         std::tuple{id, entityIds["Analytical Engine"], std::string("contains"), 1.0},
                         std::tuple{id, entityIds["Charles Babbage"], std::string("contains"), 1.0},
                         std::tuple{entityIds["Charles Babbage"], entityIds["Analytical Engine"],
                                    std::string("created_by"), 0.8}));
  const auto engine = graph()->fetchNode(entityIds["Analytical Engine"]);
  EXPECT_EQ(engine->summary, "A mechanical computer");
  EXPECT_EQ(engine->metadata.value.at("entityType"), "Product");

  // Two requests for the one good file, each a single user message without context.
  const auto requests = m_model.requests();
  // The entity question and the relation question for good.txt; the files that failed earlier
  // never reached the model.
  ASSERT_THAT(requests, SizeIs(2));
  for (const auto& request : requests) {
    EXPECT_THAT(request.messages, SizeIs(1));
    EXPECT_EQ(request.messages[0].role, LLMChatMessage::MessageRole::User);
    EXPECT_EQ(request.context, "");
  }
  // With 1031 characters, substr(0, 2000) is the whole text.
  EXPECT_THAT(requests[0].messages[0].content, ::testing::EndsWith(text.substr(0, 2000)));
}

// A store that cannot be written ends the run at that file, which is neither completed nor
// failed and leaves nothing in either store; the files before it stay.
TEST_F(AnalysisRunTest, AFileThatCannotBeStoredEndsTheRunAndLeavesNeitherStoreHoldingIt) {
  m_texts = {{"a.txt", "alpha words"}, {"b.txt", "beta words"}, {"c.txt", "gamma words"}};
  const struct {
    const char* name;
    bool graphUnwritable;  // otherwise the vector document's write meets a full disk
    std::vector<std::string> completed;
    std::string error;
  } cases[] = {
      {"a full disk under the vector store", false, {"a.txt"}, "b.txt could not be stored: "},
      {"a graph that cannot be written",
       true,
       {},
       "a.txt could not be stored: the knowledge graph could not be written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KnowledgeBaseMetadata kb = knowledgeBase(c.name);
    // A graph database whose folder is a file cannot be opened.
    std::ofstream(m_folder / "not-a-folder") << "";
    AnalysisService service({[this](const fs::path& file, std::stop_token) { return extract(file); },
                             &m_vectorStores, &m_graphStores,
                             [&](const Uuid& id) {
                               return c.graphUnwritable ? m_folder / "not-a-folder" / "kb.sqlite"
                                                        : documents() / ("kb_" + id.toString() + ".sqlite");
                             },
                             &m_model});
    // Declared in the loop, so each case counts its document writes from zero.
    int documentWrites = 0;
    platform::files::setRenameFunctionForTesting([&](const char* from, const char* to) {
      // Only the second rename onto a .json file fails, so a.txt's document is written and b.txt's
      // write meets the full disk.
      if (!c.graphUnwritable && fs::path(to).extension() == ".json" && ++documentWrites > 1) {
        errno = ENOSPC;
        return -1;
      }
      return std::rename(from, to);
    });
    std::vector<std::string> completed, failed;
    AnalysisCallbacks callbacks;
    callbacks.onFileCompleted = [&](const std::string& name) { completed.push_back(name); };
    callbacks.onFileFailed = [&](const std::string& name, const std::string&) { failed.push_back(name); };
    const Uuid task = Uuid::random();
    try {
      // An AnalysisError escapes the call; ADD_FAILURE marks a run that went on instead.
      service.analyzeFiles(task, {file("a.txt"), file("b.txt"), file("c.txt")}, kb, 0, 3, callbacks);
      ADD_FAILURE() << "the run went on";
    } catch (const AnalysisError& error) {
      EXPECT_EQ(error.kind(), AnalysisError::Kind::StorageFailed);
      EXPECT_THAT(error.what(), StartsWith(c.error));
      if (!c.graphUnwritable) {
        // In plain words; the library's own ("filesystem error: ...") are for the log.
        EXPECT_THAT(error.what(), HasSubstr("There is no space left on the disk that holds "));
        EXPECT_THAT(error.what(), Not(HasSubstr("filesystem error")));
      }
    }
    // Cleared after each case so that later cases and tests rename files normally.
    platform::files::setRenameFunctionForTesting({});
    EXPECT_EQ(completed, c.completed);
    EXPECT_THAT(failed, IsEmpty());
    std::vector<Uuid> stored;
    for (const auto& document : m_vectorStores.store(kb)->getAllDocuments()) stored.push_back(document.id);
    std::vector<Uuid> expected;
    // Files stored before the failure sit at positions 0 onward, so their ids are documentId(task,
    // 0) and so on.
    for (std::size_t position = 0; position < c.completed.size(); ++position)
      expected.push_back(AnalysisService::documentId(task, static_cast<std::int64_t>(position)));
    EXPECT_EQ(stored, expected);
  }
}

TEST_F(AnalysisRunTest, ProgressIsTakenOverTheTasksFilesAndNotClamped) {
  // a.txt is empty, so every file fails, yet progress is still reported for it.
  m_texts = {{"a.txt", ""}};
  const struct {
    std::int64_t startIndex, totalCount;
    std::vector<double> reported;
  } cases[] = {{0, 0, {1.0, 2.0}}, {0, 1, {1.0, 2.0}}, {1, 2, {1.0, 1.5}}, {0, 4, {0.25, 0.5}}};
  for (const auto& c : cases) {
    std::vector<double> reported;
    AnalysisCallbacks callbacks;
    callbacks.onProgress = [&](const std::string&, double fraction) { reported.push_back(fraction); };
    m_service.analyzeFiles(Uuid::random(), {file("a.txt"), file("a.txt")}, m_kb, c.startIndex, c.totalCount,
                           callbacks);
    EXPECT_EQ(reported, c.reported) << c.startIndex << " of " << c.totalCount;
  }
  m_log.clear();
  // An empty file list with default callbacks still completes and logs a count of 0.
  m_service.analyzeFiles(Uuid::random(), {}, m_kb, 0, 0, {});
  EXPECT_THAT(m_log.messages(kLogger), Contains("✅ Batch analysis completed: 0 files processed"));
}

TEST_F(AnalysisRunTest, ACancelBeforeAFileEndsTheRunThere) {
  m_texts = {{"one.txt", "first file"}, {"two.txt", "second file"}};
  std::vector<std::string> completed;
  AnalysisCallbacks callbacks;
  callbacks.onFileCompleted = [&](const std::string& name) { completed.push_back(name); };
  // Becomes true once one file is completed, so the check before the second file ends the run with
  // the cancel error.
  callbacks.isCancelled = [&] { return !completed.empty(); };
  EXPECT_THAT(
      [&] {
        m_service.analyzeFiles(Uuid::random(), {file("one.txt"), file("two.txt")}, m_kb, 0, 2, callbacks);
      },
      ::testing::ThrowsMessage<AnalysisError>("Import cancelled by user"));
  EXPECT_THAT(completed, ElementsAre("one.txt"));
  EXPECT_THAT(nodesOf(NodeType::Document), SizeIs(1));
  EXPECT_THAT(m_log.messages(kLogger), Contains("Batch analysis cancelled by user"));
}

TEST_F(AnalysisRunTest, ACancelThatEndsAPauseEndsTheRunBeforeTheNextFile) {
  m_texts = {{"one.txt", "first file"}, {"two.txt", "second file"}};
  bool paused = true, cancelled = false;
  std::vector<std::chrono::milliseconds> waits;
  AnalysisCallbacks callbacks;
  callbacks.isCancelled = [&] { return cancelled; };
  callbacks.isPaused = [&] { return paused; };
  // Each wait is asked for 500 ms. The second call clears the pause and cancels, so the run throws
  // before its first file, with no document and no model request.
  callbacks.waitWhilePaused = [&](std::chrono::milliseconds interval) {
    waits.push_back(interval);
    if (waits.size() == 2) {  // the user cancels the paused task
      cancelled = true;
      paused = false;
    }
  };
  EXPECT_THROW(
      m_service.analyzeFiles(Uuid::random(), {file("one.txt"), file("two.txt")}, m_kb, 0, 2, callbacks),
      AnalysisError);
  EXPECT_THAT(waits, ElementsAre(std::chrono::milliseconds(500), std::chrono::milliseconds(500)));
  EXPECT_THAT(nodesOf(NodeType::Document), IsEmpty());
  EXPECT_THAT(m_model.requests(), IsEmpty());
}

TEST_F(AnalysisRunTest, EntitiesJoinTheDocumentNodeOfTheirOwnFile) {
  // Another folder's file of the same name, imported before: the first document node of that
  // label in the graph, which must not receive this file's entities.
  m_texts = {{"notes.txt", "Ada Lovelace and the Analytical Engine"}};
  // The first import comes from the "old" folder; the second, from "new", has the same file name
  // but a different task and position.
  m_service.analyzeFiles(Uuid::random(), {{m_folder / "old" / "notes.txt", std::nullopt}}, m_kb, 0, 1, {});
  const Uuid task = Uuid::random();
  m_model.entityAnswer = [](const std::string&) { return "Grace Hopper|Person|Wrote a compiler"; };
  m_service.analyzeFiles(task, {{m_folder / "new" / "notes.txt", std::nullopt}}, m_kb, 0, 1, {});

  const Uuid newDocument = AnalysisService::documentId(task, 0);
  std::optional<Uuid> grace;
  for (const GraphNode& node : nodesOf(NodeType::Entity))
    if (node.label == "Grace Hopper") grace = node.id;
  ASSERT_TRUE(grace);
  std::vector<Uuid> containers;
  for (const GraphEdge& edge : graph()->fetchGraph().edges)
    if (edge.targetId == *grace) containers.push_back(edge.sourceId);
  EXPECT_THAT(containers, ElementsAre(newDocument));
}

TEST_F(AnalysisRunTest, TheModelsFailuresCostEntitiesOrRelationsButNeverTheFile) {
  m_texts = {{"a.txt", "Alpha text"}, {"b.txt", "Beta text"}, {"c.txt", "Gamma text"}};
  // a.txt loses its entities to the model error but still gets a document. b.txt has one entity,
  // so no relation question is asked. c.txt has two, and its relation question throws. That leaves
  // 3 documents, 3 entities and 3 "contains" edges.
  m_model.entityAnswer = [](const std::string& prompt) -> std::string {
    if (prompt.ends_with("Alpha text")) throw MLXError::modelNotLoaded();
    if (prompt.ends_with("Beta text")) return "Solo Entity|Concept|alone";
    return "One|Concept|x\nTwo|Concept|y";
  };
  m_model.relationAnswer = [](const std::string&) -> std::string { throw MLXError::inferenceError("boom"); };
  m_service.analyzeFiles(Uuid::random(), {file("a.txt"), file("b.txt"), file("c.txt")}, m_kb, 0, 3, {});

  EXPECT_THAT(nodesOf(NodeType::Document), SizeIs(3));
  EXPECT_THAT(nodesOf(NodeType::Entity), SizeIs(3));
  EXPECT_THAT(graph()->fetchGraph().edges, SizeIs(3));  // three "contains", no relation
  // A single entity asks no relation question.
  const auto prompts = m_model.prompts();
  // Relation prompts start with "/no_think" (see the relation prompt test), so exactly one
  // relation question was asked: c.txt's.
  EXPECT_EQ(std::count_if(prompts.begin(), prompts.end(),
                          [](const std::string& prompt) { return prompt.starts_with("/no_think"); }),
            1);
  EXPECT_THAT(m_log.messages(kLogger, spdlog::level::err),
              ElementsAre("❌ Failed to extract entities using LLM: Model not loaded",
                          "Failed to extract relations using LLM: Inference error: boom"));
  // The answers themselves stay out of the info log.
  EXPECT_TRUE(m_log.contains("Solo Entity"));
  for (const std::string& line : m_log.messages(kLogger, spdlog::level::info))
    EXPECT_THAT(line, Not(HasSubstr("Solo Entity")));
}

TEST_F(AnalysisRunTest, ChunkNodesOfTheFileGainMentionsAndCoOccurrences) {
  const fs::path path = m_folder / "files" / "paper.txt";
  // Every chunk gets the same label. The tests tie a chunk to the file by either its sourceFile
  // name or its filePath.
  const auto chunk = [&](const std::string& summary, std::map<std::string, std::string> metadata) {
    GraphNode node{Uuid::random(), "paper.txt-chunk-1", NodeType::Chunk, summary, {std::move(metadata)}};
    graph()->addNode(node);
    return node.id;
  };
  const Uuid both1 = chunk("Ada and Babbage", {{"sourceFile", "paper.txt"}});
  const Uuid both2 = chunk("Babbage met Ada", {{"filePath", path.string()}});
  const Uuid adaOnly = chunk("Ada alone", {{"sourceFile", "paper.txt"}});
  // A chunk of another file, which gains no edges even though its text names both entities.
  chunk("Ada and Babbage elsewhere", {{"sourceFile", "other.txt"}});  // another file's chunk
  m_texts = {{"paper.txt", "Ada and Babbage"}};
  m_model.entityAnswer = [](const std::string&) { return "Ada|Person|x\nBabbage|Person|y"; };
  // An empty relation answer, so the only non-"contains" edges are mentions and co-occurrences.
  m_model.relationAnswer = [](const std::string&) { return ""; };
  m_service.analyzeFiles(Uuid::random(), {{path, std::nullopt}}, m_kb, 0, 1, {});

  std::map<std::string, Uuid> entityIds;
  for (const GraphNode& entity : nodesOf(NodeType::Entity)) entityIds[entity.label] = entity.id;
  std::vector<std::tuple<Uuid, Uuid, std::string, double>> edges;
  for (const GraphEdge& edge : graph()->fetchGraph().edges)
    if (edge.relation != "contains")
      edges.emplace_back(edge.sourceId, edge.targetId, edge.relation, edge.weight);
  const Uuid ada = entityIds["Ada"], babbage = entityIds["Babbage"];
  // Each chunk mentions the entities its summary names. The two chunks naming both entities add a
  // single co_occurs edge from Ada to Babbage, all with weight 0.6.
  EXPECT_THAT(edges,
              ::testing::UnorderedElementsAre(std::tuple{both1, ada, std::string("mentions"), 0.6},
                                              std::tuple{both2, ada, std::string("mentions"), 0.6},
                                              std::tuple{adaOnly, ada, std::string("mentions"), 0.6},
                                              std::tuple{both1, babbage, std::string("mentions"), 0.6},
                                              std::tuple{both2, babbage, std::string("mentions"), 0.6},
                                              std::tuple{ada, babbage, std::string("co_occurs"), 0.6}));
}

TEST_F(AnalysisRunTest, SettlingACutOffRunCountsWhatReachedTheGraphAndDropsThePartialDocument) {
  m_texts = {{"0.txt", "zero"}, {"1.txt", "one"}, {"2.txt", "two"}, {"3.txt", "three"}, {"4.txt", "four"}};
  const Uuid task = Uuid::random();
  // Files 0 to 2 finished (the queue recorded only file 0), file 3 was cut off after its
  // vector document was written.
  m_service.analyzeFiles(task, {file("0.txt"), file("1.txt"), file("2.txt")}, m_kb, 0, 5, {});
  // Writes file 3's vector document directly, without its graph part, as a run cut off mid-file
  // would leave it.
  m_vectorStores.addText("three", AnalysisService::documentId(task, 3), m_kb);

  SemblantKitManager restarted(documents(), [this] { return m_embedder; });
  AnalysisService afterRestart = restartedAnalysis(restarted);
  // From the recorded start 1, positions 1 and 2 reached the graph, giving 3. Position 3's
  // document is dropped, and the three earlier ones stay.
  EXPECT_EQ(afterRestart.settleInterruptedRun(task, m_kb, 1, 5), 3);
  std::vector<Uuid> stored;
  for (const auto& document : restarted.store(m_kb)->getAllDocuments()) stored.push_back(document.id);
  EXPECT_THAT(stored, ::testing::UnorderedElementsAre(AnalysisService::documentId(task, 0),
                                                      AnalysisService::documentId(task, 1),
                                                      AnalysisService::documentId(task, 2)));
  // Nothing past the point reached: the place to go on from stays.
  EXPECT_EQ(afterRestart.settleInterruptedRun(task, m_kb, 3, 5), 3);
  EXPECT_EQ(afterRestart.settleInterruptedRun(Uuid::random(), m_kb, 0, 5), 0);

  // A file that failed (or never reached the graph) is not counted finished for the files after
  // it that did: the run goes on from it, and those files keep their documents until their
  // second attempt replaces them.
  const Uuid gapped = Uuid::random();
  // missing.txt fails at position 1, so position 2's document exists beyond a gap.
  m_service.analyzeFiles(gapped, {file("0.txt"), file("missing.txt"), file("2.txt")}, m_kb, 0, 3, {});
  m_vectorStores.addText("one", AnalysisService::documentId(gapped, 1), m_kb);
  SemblantKitManager again(documents(), [this] { return m_embedder; });
  AnalysisService afterAnotherRestart = restartedAnalysis(again);
  // Settling stops at the gap, returns 1, and drops the document written at position 1, while
  // positions 0 and 2 keep theirs.
  EXPECT_EQ(afterAnotherRestart.settleInterruptedRun(gapped, m_kb, 0, 3), 1);
  std::vector<Uuid> kept;
  // Leaves out the first task's three documents, which share this knowledge base's store.
  for (const auto& document : again.store(m_kb)->getAllDocuments())
    if (document.id != AnalysisService::documentId(task, 0) &&
        document.id != AnalysisService::documentId(task, 1) &&
        document.id != AnalysisService::documentId(task, 2))
      kept.push_back(document.id);
  EXPECT_THAT(kept, ::testing::UnorderedElementsAre(AnalysisService::documentId(gapped, 0),
                                                    AnalysisService::documentId(gapped, 2)));
}

TEST(AnalysisDocumentIdTest, NamesEachFileOfEachTaskApart) {
  const Uuid task = Uuid::random(), other = Uuid::random();
  std::set<Uuid> ids;
  for (std::int64_t position = 0; position < 1000; ++position) {
    EXPECT_EQ(AnalysisService::documentId(task, position), AnalysisService::documentId(task, position));
    ids.insert(AnalysisService::documentId(task, position));
    ids.insert(AnalysisService::documentId(other, position));
  }
  // 1000 positions times two tasks give 2000 distinct ids, and each pair gives the same id on
  // every call.
  EXPECT_EQ(ids.size(), 2000u);
  EXPECT_EQ(AnalysisService::documentId(task, 0).toString()[14], '8');  // version 8: derived, not random
}

// ---- The language model through the strategy

TEST(LocalLLMStrategyChatTest, AsksTheStrategyFromAWorkerAndPassesItsErrorBack) {
  MLXLLMLoader loader;  // no model identifier set
  LocalLLMStrategy strategy(loader);
  LocalLLMStrategyChat chat(strategy);
  // The worker asks on its own thread: no event loop runs while it waits.
  QFuture<std::string> answer = QtConcurrent::run([&] {
    try {
      chat.chat({{Uuid::random(), LLMChatMessage::MessageRole::User, "hello"}}, "", {});
      return std::string("answered");
    } catch (const MLXError& error) {
      return std::string(error.what());
    }
  });
  // The loader's error reaches the worker as an MLXError with its message unchanged.
  EXPECT_EQ(answer.result(), "Model not configured, please call setCurrentModelId to set model ID first");
}

// A stop during the answer cut it short; what had been generated must not pass for the answer.
TEST(LocalLLMStrategyChatTest, AnAnswerCutShortByTheStopIsNoAnswer) {
  testing::TemporaryAppFolders folders;
  // The model goes where the loader looks for "tiny-org/Tiny-Chat": under the caches folder's
  // models directory.
  const auto folder = platform::files::AppPaths::cachesFolder() / "models" / "tiny-org/Tiny-Chat";
  std::filesystem::create_directories(folder);
  testing::writeTinyChatModel(folder, {});
  MLXLLMLoader loader(MLXLLMLoader::Settings{.threadCount = 1});
  loader.setCurrentModelId("tiny-org/Tiny-Chat");
  LocalLLMStrategy strategy(loader);
  LocalLLMStrategyChat chat(strategy);
  testing::HeldLogLine hold("ziz.mindloom.localllm/strategy", "chatStream: received chunk #2,");
  std::stop_source stop;
  QFuture<std::string> outcome = QtConcurrent::run([&] {
    try {
      return "answered: " +
             chat.chat({{Uuid::random(), LLMChatMessage::MessageRole::User, "hello"}}, "", stop.get_token());
    } catch (const AnalysisError& error) {
      return std::string("stopped: ") + error.what();
    }
  });
  // waitUntilHeld, then request_stop, then release: the stop arrives while the stream is held at
  // its second chunk, so some text has already been generated when the chat ends.
  hold.waitUntilHeld();
  stop.request_stop();
  hold.release();
  EXPECT_THAT(outcome.result(), ::testing::StartsWith("stopped: "));
}

// An import analysed while start-up still loads the model waits for that load: pausing or
// cancelling the import ends the wait at once.
TEST(LocalLLMStrategyChatTest, AStopEndsTheWaitForTheModelsLoad) {
  testing::HeldTinyChatModel model;
  LocalLLMStrategy strategy(model.loader);
  LocalLLMStrategyChat chat(strategy);
  model.load.start(model.loader);
  std::stop_source stop;
  QFuture<std::string> outcome = QtConcurrent::run([&] {
    try {
      return "answered: " +
             chat.chat({{Uuid::random(), LLMChatMessage::MessageRole::User, "hello"}}, "", stop.get_token());
    } catch (const AnalysisError& error) {
      return std::string("stopped: ") + error.what();
    }
  });
  // Waits until the chat is waiting on the load, so the stop ends that wait rather than arriving
  // before it.
  model.load.waitForWaiters(1);
  stop.request_stop();
  // Ended as stopped while the load goes on for start-up.
  EXPECT_THAT(outcome.result(), ::testing::StartsWith("stopped: "));
  EXPECT_TRUE(model.loader.isLoading());
  // Lets the load finish before the model and the loader are destroyed.
  model.load.finish();
}

TEST(LocalLLMStrategyChatTest, AStoppedRequestEndsWithoutStartingAnAnswer) {
  testing::LogCapture log;
  MLXLLMLoader loader;
  LocalLLMStrategy strategy(loader);
  LocalLLMStrategyChat chat(strategy);
  std::stop_source stop;
  // The stop is requested before the call, so the chat throws before any answer is started.
  stop.request_stop();
  EXPECT_THROW(
      chat.chat({{Uuid::random(), LLMChatMessage::MessageRole::User, "hello"}}, "", stop.get_token()),
      AnalysisError);
  // Handles queued events first, so a line posted through the event loop would be captured before
  // the check.
  QCoreApplication::processEvents();
  EXPECT_THAT(log.messages("ziz.mindloom.localllm/strategy"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace mindloom
