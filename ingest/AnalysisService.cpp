#include "ingest/AnalysisService.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "extract/ExtractionStopped.h"
#include "extract/FileIngestionService.h"
#include "ingest/AnalysisError.h"
#include "ingest/LanguageModelChat.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeBaseMetadata.h"
#include "model/KnowledgeGraphStore.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "platform/base/ErrorDescription.h"
#include "platform/base/Graphemes.h"
#include "platform/base/Logging.h"
#include "platform/base/UnicodeTrim.h"
#include "platform/base/Utf8.h"
#include "runtime/languagemodel/LocalLLMStrategy.h"
#include "storeadapter/SemblantKitManager.h"
#include "vectorstore/SemblantError.h"

namespace mindloom {

using platform::characterCount;
using platform::characterPrefix;

namespace {

// ---- Prompts

constexpr std::string_view kEntityInstruction =
    "### Task\n"
    "Analyze the text below and extract the most representative core entities for building a knowledge "
    "graph.\n"
    "\n"
    "### Extraction Rules\n"
    "1. Use the standard full name of each entity; never use pronouns or abbreviations that the text does "
    "not "
    "define.\n"
    "2. Prioritize the following categories: [Person, Location, Organization, Product, Technology, Concept, "
    "Event]. For specialized fields, feel free to define the most appropriate custom type.\n"
    "3. The description must state the entity's specific role or attributes in this context (a role such as "
    "\"founder\" or \"file format\", not a generic class such as \"person\" or \"thing\"); for a technical "
    "term, give its definition or use case, drawn from the context and general knowledge.\n"
    "4. Ignore trivial information; keep only the entities crucial to the document's core logic.\n"
    "\n"
    "### Output Format\n"
    "Output the list only. Each line must follow this format: Entity Name|Entity Type|Core Description\n"
    "(No conversational filler or explanations).\n"
    "\n"
    "### Example\n"
    "Mozilla Foundation|Organization|Non-profit organization that develops and maintains the Firefox web "
    "browser.\n"
    "Firefox|Product|Open-source web browser made by the Mozilla Foundation.\n"
    "Firefox 1.0 release|Event|The 2004 launch that made Firefox widely available to the public.\n"
    "\n"
    "### Text to Process\n";

constexpr std::string_view kRelationInstructionStart =
    "/no_think\n"
    "Analyze relationships between entities in the text, each line format: Entity1|Relation|Entity2\n"
    "\n"
    "Known Entities: ";

constexpr std::string_view kRelationInstructionEnd =
    "\n"
    "\n"
    "Relation Types: works_for, located_in, created_by, part_of, related_to, etc.\n"
    "Maximum 10, output list directly, no explanation needed.\n"
    "\n"
    "Example:\n"
    "Linus Torvalds|works_for|Linux Foundation\n"
    "Beijing|located_in|China\n"
    "\n"
    "Text:\n";

// ---- Reading the model's answers

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

std::string_view trimmed(std::string_view text) {
  return platform::trimmed(text, platform::TrimSet::WhitespaceAndNewlines);
}

// Splits at every line-break character: LF, VT, FF, CR, NEL, LINE and PARAGRAPH SEPARATOR.
// "\r\n" is two breaks with an empty line between them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    const auto byte = static_cast<unsigned char>(text[position]);
    std::size_t breakLength = 0;
    if (byte >= 0x0A && byte <= 0x0D)
      breakLength = 1;
    else if (text.substr(position, 2) == "\xC2\x85")
      breakLength = 2;
    else if (text.substr(position, 3) == "\xE2\x80\xA8" || text.substr(position, 3) == "\xE2\x80\xA9")
      breakLength = 3;
    if (breakLength == 0) {
      ++position;
      continue;
    }
    result.push_back(text.substr(start, position - start));
    position += breakLength;
    start = position;
  }
  result.push_back(text.substr(start));
  return result;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t bar = line.find('|'); bar != std::string_view::npos; bar = line.find('|', start)) {
    parts.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  parts.push_back(line.substr(start));
  return parts;
}

// The answer after its reasoning block, when it closed one.
std::string_view withoutThinking(std::string_view answer, bool* stripped) {
  const std::size_t close = answer.find(kThinkClose);
  *stripped = close != std::string_view::npos;
  return *stripped ? answer.substr(close + kThinkClose.size()) : answer;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Lead-ins that models writing Chinese put before a list: "the following", "according to",
// "from the text", "OK", "first", "next"; and talk about extracting entities without a field.
bool isPreamble(std::string_view line) {
  for (std::string_view lead : {"以下", "根据", "从文本", "好的", "首先", "接下来"})
    if (line.starts_with(lead)) return true;
  return (contains(line, "提取") || contains(line, "实体")) && !contains(line, "|");
}

bool isUsableEntityName(std::string_view name) {
  const std::size_t length = characterCount(name);
  if (length < 2 || length > 49) return false;
  // Placeholder names ("entity", "example") and bulleted items are not repaired but dropped.
  return !name.starts_with("实体") && !name.starts_with("-") && !name.starts_with("示例");
}

bool isThinkingLine(std::string_view line) {
  return line.starts_with(kThinkOpen) || line.starts_with(kThinkClose);
}

// ---- Graph content

constexpr double kContainsWeight = 1.0;
constexpr double kRelationWeight = 0.8;
constexpr double kMentionsWeight = 0.6;
constexpr double kCoOccurrenceWeightPerChunk = 0.3;

GraphEdge newEdge(const Uuid& source, const Uuid& target, std::string relation, double weight) {
  return GraphEdge{Uuid::random(), source, target, std::move(relation), weight};
}

std::string metadataValue(const GraphNode& node, const std::string& key) {
  const auto found = node.metadata.value.find(key);
  return found == node.metadata.value.end() ? std::string() : found->second;
}

bool summaryContains(const GraphNode& node, std::string_view text) {
  return node.summary && contains(*node.summary, text);
}

void throwIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw AnalysisError::cancelledByUser();
}

// ---- A file's whole text

// Whether the text holds anything but white space. A text of white space alone is walked
// whole, so the stop is looked at on the way.
bool holdsText(std::string_view text, const std::stop_token& stop) {
  const std::optional<std::string_view> kept =
      platform::trimmed(text, platform::TrimSet::WhitespaceAndNewlines, stop);
  if (!kept) throw AnalysisError::cancelledByUser();
  return !kept->empty();
}

// The first `count` characters of a file's text, looked for in its first megabyte only: a
// character may be a letter followed by any number of marks, and a text of one such character
// would otherwise be walked whole in a step that no stop ends. The first thousands of
// characters of real text lie well within it.
std::string_view leadingCharacters(std::string_view text, std::size_t count) {
  constexpr std::size_t kLookedAtBytes = 1024 * 1024;
  if (text.size() > kLookedAtBytes)
    text = text.substr(0, platform::utf8::sequenceStart(text, kLookedAtBytes));
  return characterPrefix(text, count);
}

// ---- Failed files

constexpr std::string_view kNoTextFound = "no text found";

// ---- Identifiers

std::uint64_t mix(std::uint64_t value) {
  // SplitMix64's finaliser: every input bit reaches every output bit.
  value += 0x9E3779B97F4A7C15ULL;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
  return value ^ (value >> 31);
}

}  // namespace

// ---- Service

AnalysisService::AnalysisService(Services services)
    : m_services(std::move(services)), m_logger(platform::makeLogger("ziz.mindloom.analysis", "service")) {}

AnalysisService::~AnalysisService() = default;

Uuid AnalysisService::documentId(const Uuid& taskId, std::int64_t position) {
  const Uuid::Bytes& task = taskId.bytes();
  std::uint64_t high = 0, low = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    high = (high << 8) | task[i];
    low = (low << 8) | task[8 + i];
  }
  const auto place = static_cast<std::uint64_t>(position);
  const std::uint64_t first = mix(high ^ mix(place));
  const std::uint64_t second = mix(low ^ mix(place ^ 0xA5A5A5A5A5A5A5A5ULL) ^ first);
  Uuid::Bytes bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(first >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(second >> (56 - 8 * i));
  }
  // A name-derived identifier: version 8 (custom), RFC variant.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x80);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

// ---- The run

void AnalysisService::analyzeFiles(const Uuid& taskId, const std::vector<ImportFile>& files,
                                   const KnowledgeBaseMetadata& knowledgeBase, std::int64_t startIndex,
                                   std::int64_t totalCount, const AnalysisCallbacks& callbacks,
                                   std::stop_token stop) {
  m_logger->info("Starting batch analysis for {} files (startIndex: {}, total: {})", files.size(), startIndex,
                 totalCount);
  const auto store = m_services.graphStores->store(m_services.graphDatabaseFile(knowledgeBase.id));
  const double denominator = totalCount >= 2 ? static_cast<double>(totalCount) : 1.0;

  for (std::size_t index = 0; index < files.size(); ++index) {
    const ImportFile& file = files[index];
    const std::string fileName = file.path.filename().string();
    const auto position = startIndex + static_cast<std::int64_t>(index);
    // A file cut short by a pause is done again from its start once the pause ends.
    std::optional<std::string> failure;
    bool finished = false;
    while (!finished) {
      throwIfCancelled(callbacks, stop);
      if (callbacks.isPaused) {
        waitWhilePaused(callbacks, stop);
        // A cancel ends a pause as well; it must then end the run before this file, not after it.
        throwIfCancelled(callbacks, stop);
      }
      m_logger->info("Processing file: {}", fileName);
      if (callbacks.onFileStarted) callbacks.onFileStarted(fileName);
      finished =
          processFile(file, documentId(taskId, position), knowledgeBase, *store, callbacks, stop, failure);
    }
    if (failure) m_logger->error("Failed to process file {}: {}", fileName, *failure);
    if (callbacks.onProgress) callbacks.onProgress(fileName, static_cast<double>(position + 1) / denominator);
    if (failure) {
      if (callbacks.onFileFailed) callbacks.onFileFailed(fileName, *failure);
    } else if (callbacks.onFileCompleted) {
      callbacks.onFileCompleted(fileName);
    }
  }
  m_logger->info("✅ Batch analysis completed: {} files processed", files.size());
}

void AnalysisService::waitWhilePaused(const AnalysisCallbacks& callbacks, const std::stop_token& stop) const {
  while (!stop.stop_requested() && callbacks.isPaused()) {
    if (callbacks.waitWhilePaused) {
      callbacks.waitWhilePaused(kPausePollInterval);
    } else {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      never.wait_for(lock, stop, kPausePollInterval, [] { return false; });
    }
  }
}

bool AnalysisService::processFile(const ImportFile& file, const Uuid& documentId,
                                  const KnowledgeBaseMetadata& knowledgeBase, KnowledgeGraphStore& store,
                                  const AnalysisCallbacks& callbacks, const std::stop_token& stop,
                                  std::optional<std::string>& failure) {
  // The file's own stop: the run's, or the task's pause or cancel while the file is under way.
  std::stop_source fileStop;
  const auto requestFileStop = [&fileStop] { fileStop.request_stop(); };
  const std::stop_callback runStop(stop, requestFileStop);
  std::optional<std::stop_callback<decltype(requestFileStop)>> taskStop;
  if (callbacks.fileStopToken) taskStop.emplace(callbacks.fileStopToken(), requestFileStop);

  const std::string fileName = file.path.filename().string();
  try {
    failure = analyzeFile(file, documentId, knowledgeBase, store, fileStop.get_token());
    return true;
  } catch (const AnalysisError& error) {
    if (!fileStop.stop_requested()) {
      m_logger->error("Failed to process file {}: {}", fileName, error.what());
      throw;  // a store that cannot be written ends the run before the file counts
    }
  } catch (const std::exception& error) {
    if (!fileStop.stop_requested()) {
      // What the user reads beside the file: an IngestionError says in a few words what was
      // wrong with the file.
      failure = error.what();
      return true;
    }
  }
  // Stopped before its graph content was written: its vector document, if it got that far,
  // must not outlive it (an attempt after a pause would replace it, a cancel would not).
  m_logger->info("Stopped processing file {}; it is done again from its start", fileName);
  try {
    m_services.vectorStores->discardDocument(documentId, knowledgeBase);
  } catch (const std::exception& error) {
    m_logger->error("Failed to remove the unfinished document of file {}: {}", fileName, error.what());
  }
  return false;
}

void AnalysisService::throwIfCancelled(const AnalysisCallbacks& callbacks,
                                       const std::stop_token& stop) const {
  if (stop.stop_requested() || (callbacks.isCancelled && callbacks.isCancelled())) {
    m_logger->info("Batch analysis cancelled by user");
    throw AnalysisError::cancelledByUser();
  }
}

std::optional<std::string> AnalysisService::analyzeFile(const ImportFile& file, const Uuid& documentId,
                                                        const KnowledgeBaseMetadata& knowledgeBase,
                                                        KnowledgeGraphStore& store, std::stop_token stop) {
  if (file.unresolvedReason) return *file.unresolvedReason;
  std::string text = m_services.extractText(file.path, stop);
  throwIfStopped(stop);
  // White space alone would be refused by the vector store; to the user it is no text either.
  if (!holdsText(text, stop)) return std::string(kNoTextFound);

  const std::string fileName = file.path.filename().string();
  m_logger->info("🔍 Processing file: {}", fileName);
  const GraphNode documentNode{
      documentId, fileName, NodeType::Document, std::string(leadingCharacters(text, kSummaryCharacters)),
      GraphNode::Metadata{{{"filePath", file.path.string()}, {"sourceFile", fileName}}}};
  // The model sees the text's beginning only; the store takes the whole text and lets it go
  // once it has its own normalised copy, so a large text is not held twice from then on.
  const std::string modelText(leadingCharacters(text, kModelTextCharacters));
  // The vector document first: graph content is what marks a file as finished after a crash,
  // so it must never exist without the document.
  try {
    m_services.vectorStores->addText(std::move(text), documentId, knowledgeBase, stop);
  } catch (const std::exception& error) {
    throwIfStopped(stop);
    // The store's folder or a document file could not be written (the store reports a failed
    // save as a failed load), or the store could not be opened: no file would fare better.
    const auto* store = dynamic_cast<const semblant::SemblantError*>(&error);
    if (!dynamic_cast<const std::filesystem::filesystem_error*>(&error) &&
        !(store && store->kind() == semblant::SemblantError::Kind::LoadFailed))
      throw;
    m_logger->error("Failed to store {}: {}", fileName, error.what());
    throw AnalysisError::storageFailed(fmt::format("{} could not be stored: {}", fileName,
                                                   platform::describeForUser(std::current_exception())));
  }
  throwIfStopped(stop);
  m_logger->info("🔍 Extracting entities and relations from: {}", fileName);
  if (!createEntitiesAndRelations(modelText, documentNode, store, stop)) {
    // The document alone would be found by searches that lead to no node; the file is done
    // again from its start.
    try {
      m_services.vectorStores->discardDocument(documentId, knowledgeBase);
    } catch (const std::exception& error) {
      m_logger->error("Failed to remove the unfinished document of {}: {}", fileName, error.what());
    }
    throw AnalysisError::storageFailed(
        fmt::format("{} could not be stored: the knowledge graph could not be written", fileName));
  }
  return std::nullopt;
}

std::int64_t AnalysisService::settleInterruptedRun(const Uuid& taskId,
                                                   const KnowledgeBaseMetadata& knowledgeBase,
                                                   std::int64_t firstUnfinished, std::int64_t fileCount) {
  const auto store = m_services.graphStores->store(m_services.graphDatabaseFile(knowledgeBase.id));
  // Files are finished in order, and their reports may lag behind the graph: the files whose
  // graph content is there count as finished up to the first one whose content is not. That
  // one may have failed, or been stopped before its store writes; it is done again, and so are
  // the finished files after it, whose second attempt replaces the first.
  std::int64_t settled = firstUnfinished;
  while (settled < fileCount && store->fetchNode(documentId(taskId, settled))) ++settled;
  for (std::int64_t position = settled; position < fileCount; ++position) {
    if (store->fetchNode(documentId(taskId, position))) continue;  // finished: keeps its document
    try {
      if (m_services.vectorStores->discardDocument(documentId(taskId, position), knowledgeBase))
        m_logger->info("Removed the unfinished document of file {} of import task {}", position + 1,
                       taskId.toString());
    } catch (const std::exception& error) {
      m_logger->error("Failed to remove the unfinished document of file {} of import task {}: {}",
                      position + 1, taskId.toString(), error.what());
    }
  }
  return settled;
}

// ---- Entities and relations

bool AnalysisService::createEntitiesAndRelations(const std::string& text, const GraphNode& documentNode,
                                                 KnowledgeGraphStore& store, std::stop_token stop) {
  const std::string& fileName = documentNode.label;
  const std::string path = metadataValue(documentNode, "filePath");
  m_logger->info("🕸 Creating entities and relations for: {}", fileName);

  std::vector<GraphNode> chunks;
  for (GraphNode& node : store.fetchNodesPage(0, std::numeric_limits<std::int64_t>::max(), NodeType::Chunk))
    if (metadataValue(node, "sourceFile") == fileName ||
        (!path.empty() && metadataValue(node, "filePath") == path))
      chunks.push_back(std::move(node));
  m_logger->info("Found document node and {} chunk nodes", chunks.size());

  m_logger->info("🔍 Starting entity extraction for: {}", fileName);
  const std::vector<ExtractedEntity> entities = extractEntities(text, stop);
  m_logger->info("📊 extractEntities returned {} entities", entities.size());
  std::vector<ExtractedRelation> relations;
  if (entities.size() > 1) relations = extractRelations(text, entities, stop);

  bool documentWritten = false;
  std::size_t entityNodeCount = 0;
  // A stop inside the transaction rolls it back: the file then has no graph content at all.
  const auto stopWriting = [&] {
    if (stop.stop_requested()) throw AnalysisError::cancelledByUser();
  };
  throwIfStopped(stop);
  const bool committed = store.writeBatch([&](KnowledgeGraphStore::Batch& batch) {
    documentWritten = batch.addNode(documentNode);
    if (!documentWritten) return;

    std::vector<GraphNode> entityNodes;
    std::map<std::string, GraphNode> nodeByName;
    for (const ExtractedEntity& entity : entities) {
      stopWriting();
      auto node = batch.findOrCreateEntityNode(entity.name, entity.type, entity.context);
      if (!node) continue;
      entityNodes.push_back(*node);
      nodeByName.insert_or_assign(entity.name, *node);
      batch.addEdge(newEdge(documentNode.id, node->id, "contains", kContainsWeight));
      for (const GraphNode& chunk : chunks)
        if (summaryContains(chunk, entity.name))
          batch.addEdge(newEdge(chunk.id, node->id, "mentions", kMentionsWeight));
    }
    for (const ExtractedRelation& relation : relations) {
      const auto source = nodeByName.find(relation.sourceEntity);
      const auto target = nodeByName.find(relation.targetEntity);
      if (source != nodeByName.end() && target != nodeByName.end())
        batch.addEdge(newEdge(source->second.id, target->second.id, relation.relation, kRelationWeight));
    }
    for (std::size_t first = 0; first < entityNodes.size(); ++first) {
      for (std::size_t second = first + 1; second < entityNodes.size(); ++second) {
        const auto shared = std::count_if(chunks.begin(), chunks.end(), [&](const GraphNode& chunk) {
          return summaryContains(chunk, entityNodes[first].label) &&
                 summaryContains(chunk, entityNodes[second].label);
        });
        if (shared > 0)
          batch.addEdge(newEdge(entityNodes[first].id, entityNodes[second].id, "co_occurs",
                                std::min(kCoOccurrenceWeightPerChunk * static_cast<double>(shared), 1.0)));
      }
    }
    entityNodeCount = entityNodes.size();
    stopWriting();
  });
  if (!committed) throwIfStopped(stop);
  if (!committed || !documentWritten) {
    m_logger->error("Document node not found for {}, skipping entity creation", fileName);
    return false;
  }
  if (entities.size() > 1)
    m_logger->info("✅ Created {} semantic relations between entities", relations.size());
  m_logger->info("✅ Created {} entities for {}", entityNodeCount, fileName);
  return true;
}

std::string AnalysisService::askModel(const std::string& prompt, std::stop_token stop) {
  const std::vector<LLMChatMessage> messages{{Uuid::random(), LLMChatMessage::MessageRole::User, prompt}};
  return m_services.languageModel->chat(messages, "", stop);
}

std::vector<ExtractedEntity> AnalysisService::extractEntities(const std::string& text, std::stop_token stop) {
  const std::string prompt = entityPrompt(text);
  m_logger->info("📤 Sending entity extraction request to LLM...");
  try {
    const std::string answer = askModel(prompt, stop);
    m_logger->info("📥 LLM response received, length: {}", characterCount(answer));
    m_logger->debug("📥 LLM response preview: {}", characterPrefix(answer, 500));
    auto entities = parseEntities(answer);
    m_logger->info("✅ Extracted {} entities from LLM response", entities.size());
    return entities;
  } catch (const std::exception& error) {
    if (stop.stop_requested()) throw AnalysisError::cancelledByUser();
    m_logger->error("❌ Failed to extract entities using LLM: {}", error.what());
    return {};
  }
}

std::vector<ExtractedRelation> AnalysisService::extractRelations(const std::string& text,
                                                                 const std::vector<ExtractedEntity>& entities,
                                                                 std::stop_token stop) {
  try {
    return parseRelations(askModel(relationPrompt(text, entities), stop), entities);
  } catch (const std::exception& error) {
    if (stop.stop_requested()) throw AnalysisError::cancelledByUser();
    m_logger->error("Failed to extract relations using LLM: {}", error.what());
    return {};
  }
}

std::string AnalysisService::entityPrompt(std::string_view text) {
  std::string prompt(kEntityInstruction);
  prompt += characterPrefix(text, kModelTextCharacters);
  return prompt;
}

std::string AnalysisService::relationPrompt(std::string_view text,
                                            const std::vector<ExtractedEntity>& entities) {
  std::string prompt(kRelationInstructionStart);
  for (std::size_t index = 0; index < entities.size(); ++index) {
    if (index > 0) prompt += ", ";
    prompt += entities[index].name + " (" + entities[index].type + ")";
  }
  prompt += kRelationInstructionEnd;
  prompt += characterPrefix(text, kModelTextCharacters);
  return prompt;
}

std::vector<ExtractedEntity> AnalysisService::parseEntities(std::string_view answer) const {
  bool stripped = false;
  const std::string_view content = withoutThinking(answer, &stripped);
  if (stripped)
    m_logger->info("🧠 Stripped <think> block, processing actual output");
  else if (content.starts_with(kThinkOpen))
    m_logger->error("⚠️ Response contains incomplete <think> block, may be truncated");

  const std::vector<std::string_view> answerLines = lines(content);
  m_logger->info("🔍 Parsing {} lines from LLM response", answerLines.size());
  std::vector<ExtractedEntity> entities;
  for (const std::string_view rawLine : answerLines) {
    const std::string_view line = trimmed(rawLine);
    if (line.empty() || isThinkingLine(line)) continue;
    if (isPreamble(line)) {
      m_logger->debug("⏭️ Skipping preamble line: {}", characterPrefix(line, 50));
      continue;
    }
    const auto parts = fields(line);
    if (parts.size() < 2) continue;
    ExtractedEntity entity{std::string(trimmed(parts[0])), std::string(trimmed(parts[1])),
                           parts.size() > 2 ? std::string(trimmed(parts[2])) : std::string()};
    if (!isUsableEntityName(entity.name)) continue;
    m_logger->debug("✅ Parsed entity: {} ({})", entity.name, entity.type);
    entities.push_back(std::move(entity));
  }
  m_logger->info("📊 Total parsed entities: {}", entities.size());
  return entities;
}

std::vector<ExtractedRelation> AnalysisService::parseRelations(
    std::string_view answer, const std::vector<ExtractedEntity>& entities) const {
  std::set<std::string, std::less<>> known;
  for (const ExtractedEntity& entity : entities) known.insert(entity.name);
  bool stripped = false;
  const std::string_view content = withoutThinking(answer, &stripped);

  std::vector<ExtractedRelation> relations;
  for (const std::string_view rawLine : lines(content)) {
    const std::string_view line = trimmed(rawLine);
    if (line.empty() || isThinkingLine(line)) continue;
    const auto parts = fields(line);
    if (parts.size() < 3) continue;
    ExtractedRelation relation{std::string(trimmed(parts[0])), std::string(trimmed(parts[1])),
                               std::string(trimmed(parts[2]))};
    if (known.contains(relation.sourceEntity) && known.contains(relation.targetEntity) &&
        !relation.relation.empty())
      relations.push_back(std::move(relation));
  }
  m_logger->debug("Parsed {} relations from LLM response", relations.size());
  return relations;
}

}  // namespace mindloom
