/*
 * Loads the chat model from the local model cache and runs generations on it, both for the
 * language-model port and for start-up. Every request first passes through
 * ensureLoadedUnlessStopped(): one caller loads while the m_isLoading flag is set, and the others
 * wait on m_loadingEnded. The request then takes a shared reference to the model and calls
 * runGeneration(), which prepares the prompt, generates, and writes tool calls into the sink as
 * tagged text. startStream() runs stream() on the loader's own thread pool; the destructor stops
 * every stream through m_stopStreams and then waits for that pool. The shared state is guarded by
 * m_mutex.
 */
#include "runtime/languagemodel/MLXLLMLoader.h"

#include <spdlog/logger.h>

#include <QThreadPool>
#include <algorithm>
#include <limits>

#include "platform/base/ErrorDescription.h"
#include "platform/base/Graphemes.h"
#include "platform/base/Logging.h"
#include "platform/files/AppPaths.h"
#include "platform/files/SafePath.h"
#include "platform/hub/HubClient.h"
#include "platform/llm/LanguageModel.h"
#include "runtime/languagemodel/MLXError.h"
#include "runtime/models/ModelFolderValidation.h"

namespace mindloom {
namespace {

namespace fs = std::filesystem;
using platform::llm::LanguageModel;
using Json = nlohmann::json;

// The seed of each generation: milliseconds since 1970, so two identical requests do not
// give identical answers.
std::uint64_t generationSeed() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// The library's roles: "user", "assistant" and "system" as they are; "tool" and every other
// text reach the model as the user.
void useLibraryRole(std::string& role) {
  if (role != "assistant" && role != "system") role = "user";
}

std::size_t countOf(const std::optional<std::vector<Json>>& tools) { return tools ? tools->size() : 0; }

}  // namespace

// Delegates with default settings.
MLXLLMLoader::MLXLLMLoader() : MLXLLMLoader(Settings{}) {}

MLXLLMLoader::MLXLLMLoader(Settings settings)
    : m_settings(std::move(settings)),
      m_logger(platform::makeLogger("ziz.mindloom.llm.loader", "loader")),
      m_workers(std::make_unique<QThreadPool>()) {}

MLXLLMLoader::~MLXLLMLoader() {
  // A stream still running uses this loader: it is stopped rather than awaited to its token
  // limit, which at exit would keep the process alive for a whole answer.
  m_stopStreams.request_stop();
  if (m_settings.testSeams.onStreamsStopped) m_settings.testSeams.onStreamsStopped();
  // Comes after the stop request: every queued or running stream() uses this loader, so the pool
  // must drain before the members are destroyed.
  m_workers->waitForDone();
}

void MLXLLMLoader::setCurrentModelId(const std::string& modelId) {
  std::lock_guard lock(m_mutex);
  m_currentModelId = modelId;
  m_logger->info("Set LLM currentModelId: {}", modelId);
}

// A default stop token can never be stopped, so this only returns after a load or throws; the bool
// result is dropped.
void MLXLLMLoader::ensureLoaded() { ensureLoadedUnlessStopped({}); }

// Returns true once the model is loaded, and false only when `stop` ends a wait for another
// caller's load. Throws modelNotConfigured without an identifier, concurrentLoadFailed when the
// awaited load failed or loaded another identifier, and loadFromCache()'s errors when this caller
// loads.
bool MLXLLMLoader::ensureLoadedUnlessStopped(std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  if (!m_currentModelId) throw MLXError::modelNotConfigured();
  // Copied because the lock is released while waiting and while loading, and setCurrentModelId()
  // may replace the identifier in the meantime.
  const std::string modelId = *m_currentModelId;
  if (m_isLoaded) {
    // The loaded model stays in use even when another identifier has been set since.
    m_logger->info("LLM model already loaded: {}", modelId);
    return true;
  }
  if (m_isLoading) {
    m_logger->info("LLM model is currently loading, waiting...");
    if (m_settings.testSeams.onWaitForLoad) m_settings.testSeams.onWaitForLoad();
    // wait_for returns when the predicate holds after a notify, on a stop request, or after
    // pollInterval; after a timeout the loop simply checks again.
    while (m_isLoading && !stop.stop_requested())
      m_loadingEnded.wait_for(lock, stop, m_settings.pollInterval, [this] { return !m_isLoading; });
    if (m_isLoading) return false;  // stopped; the load goes on for whoever started it
    // Example: the loader started with A, then setCurrentModelId(B) came before this caller read
    // the identifier. The load finishes with A recorded, A differs from B, and this caller gets
    // concurrentLoadFailed. A load that threw leaves m_isLoaded false and gives the same error.
    if (m_isLoaded && m_currentModelId == modelId) {
      m_logger->info("LLM model loaded by another task: {}", modelId);
      return true;
    }
    throw MLXError::concurrentLoadFailed();
  }

  // The flag is claimed before the lock is released, so callers arriving during the load wait
  // above instead of loading a second time.
  m_isLoading = true;
  unloadLocked();
  m_logger->info("Loading LLM model: {}", modelId);
  // The file load runs without the lock, so getters, setCurrentModelId() and waiters are not
  // blocked while it runs.
  lock.unlock();
  // Reset on every way out, so that a failed load lets the next caller try again.
  struct LoadingReset {
    MLXLLMLoader& loader;
    // Clears the flag and wakes every waiter, whether the load returned or threw.
    ~LoadingReset() {
      std::lock_guard lock(loader.m_mutex);
      loader.m_isLoading = false;
      loader.m_loadingEnded.notify_all();
    }
  } loadingReset{*this};

  if (m_settings.testSeams.onLoadStarted) m_settings.testSeams.onLoadStarted();
  // Only the local copy is loaded. A download is the user's to start (the download flow): a
  // model missing here, or one whose download was cancelled part-way, stays unloaded.
  std::shared_ptr<LanguageModel> model = loadFromCache(modelId);
  // Destroyed before loadingReset because locals are destroyed in reverse order, so the mutex is
  // already free when LoadingReset locks it. A throw from loadFromCache() never reaches this line.
  std::lock_guard relock(m_mutex);
  m_modelContainer = std::move(model);
  m_isLoaded = true;
  m_isLoadedFromCache = true;
  // Records the identifier that was actually loaded, replacing any identifier set while the load
  // ran.
  m_currentModelId = modelId;
  m_logger->info("✅ LLM model loaded from local cache (offline mode): {}", modelId);
  return true;
}

std::optional<fs::path> MLXLLMLoader::localCacheFolder(const std::string& modelId) const {
  // The identifier comes from settings and catalogs; as a path it must name one folder two
  // levels below the cache root and nothing else.
  if (!platform::hub::isValidRepositoryId(modelId)) return std::nullopt;
  // An empty setting falls back to the application's caches folder. childPath() gives none for an
  // identifier it refuses.
  const fs::path cachesFolder =
      m_settings.cachesFolder.empty() ? platform::files::AppPaths::cachesFolder() : m_settings.cachesFolder;
  return platform::files::childPath(cachesFolder / "models", modelId);
}

std::shared_ptr<LanguageModel> MLXLLMLoader::loadFromCache(const std::string& modelId) {
  const std::optional<fs::path> folder = localCacheFolder(modelId);
  if (!folder) {
    m_logger->error("Failed to load from local cache: not a model repository identifier: {}", modelId);
    throw MLXError::modelLoadFailed("not a model repository identifier: " + modelId);
  }
  m_logger->info("Checking local cache at: {}", folder->string());
  // A missing or incomplete folder raises modelNotLoaded rather than modelLoadFailed, which the
  // chat screen treats as a model that is not ready yet.
  if (!validateLocalCache(*folder)) {
    m_logger->info("Local cache is invalid or does not exist: {}", folder->string());
    throw MLXError::modelNotLoaded();
  }
  m_logger->info("Found valid local cache, attempting offline load: {}", folder->string());
  try {
    // A threadCount of zero or less uses the library's default count.
    return LanguageModel::load(*folder, m_settings.threadCount > 0
                                            ? m_settings.threadCount
                                            : platform::inference::defaultThreadCount());
  } catch (const std::exception& error) {
    m_logger->error("Failed to load from local cache: {}", error.what());
    // Wraps the library's text: a what() of "x" becomes "Model load failed: x".
    throw MLXError::modelLoadFailed(error.what());
  }
}

// Turns loadFromCache()'s MLXError into a null result. Any other exception passes through.
std::shared_ptr<LanguageModel> MLXLLMLoader::loadModel(const std::string& modelId) {
  try {
    return loadFromCache(modelId);
  } catch (const MLXError&) {
    return nullptr;  // logged
  }
}

bool MLXLLMLoader::validateLocalCache(const fs::path& folder) {
  // With weights required, a folder that holds a configuration but no weights is reported as not
  // valid.
  const ModelFolderCheck check = checkModelFolder(folder, /*requireWeights=*/true, *m_logger);
  if (!check.exists) {
    m_logger->debug("Local cache directory does not exist: {}", folder.string());
    return false;
  }
  m_logger->debug("Local cache validation - config: {}, weights: {}, valid: {}", check.configFound,
                  check.weightsFound, check.valid);
  return check.valid;
}

void MLXLLMLoader::unload() {
  std::lock_guard lock(m_mutex);
  unloadLocked();
}

void MLXLLMLoader::unloadLocked() {
  // Nothing to do without a model. When there is one, the identifier is cleared together with it.
  if (!m_isLoaded) return;
  m_logger->info("Unloading LLM model: {}", m_currentModelId.value_or("unknown"));
  // A generation still running holds its own reference; the weights are unmapped after it.
  m_modelContainer.reset();
  m_isLoaded = false;
  m_isLoadedFromCache = false;
  m_currentModelId.reset();
  m_logger->info("✅ LLM model unloaded");
}

void MLXLLMLoader::runGeneration(LanguageModel& model, LLMRequest request, bool streamed,
                                 const std::function<void(std::string_view)>& sink, std::stop_token stop) {
  // The messages are moved into the library's input, and then each role is reduced to the three
  // the library knows.
  platform::llm::LanguageModelInput input{.messages = std::move(request.messages)};
  for (LLMMessage& message : input.messages) useLibraryRole(message.role);
  if (request.tools)
    input.toolsJson = Json(*request.tools).dump(-1, ' ', false, Json::error_handler_t::replace);

  // The request's maxTokens is clamped to [0, INT_MAX]: 1024 stays 1024, a negative value becomes
  // 0, and 5000000000 becomes 2147483647.
  const platform::inference::GenerationParameters parameters{
      .maxTokens =
          static_cast<int>(std::clamp<std::int64_t>(request.maxTokens, 0, std::numeric_limits<int>::max())),
      .temperature = request.temperature,
      .topP = request.topP,
      .seed = generationSeed(),
  };

  if (streamed) m_logger->info("Preparing chat input...");
  // The prompt is built once from the messages and the tools, and then decoded from by generate().
  const platform::llm::LanguageModelPrompt prompt = model.prepare(std::move(input));
  if (streamed) {
    m_logger->info("Input prepared, starting stream generation...");
    m_logger->info("Generation started, waiting for the first token...");
  }
  std::int64_t chunks = 0;
  model.generate(prompt, parameters,
                 {.onText =
                      [&](std::string_view piece) {
                        sink(piece);
                        // The chunk count is used only for the first-piece log and the final
                        // total.
                        if (++chunks == 1 && streamed) m_logger->info("First chunk received and yielded");
                      },
                  .onToolCall =
                      [&](const platform::llm::LanguageModelToolCall& call) {
                        LLMToolCall toolCall{.name = call.name,
                                             .arguments = Json::parse(call.argumentsJson, nullptr, false)};
                        if (toolCall.arguments.is_discarded()) toolCall.arguments = Json::object();
                        // A tool call reaches the caller as text in the same sink, between the
                        // text pieces.
                        if (const std::optional<std::string> text = renderToolCall(toolCall, streamed))
                          sink(*text);
                      }},
                 stop);
  if (streamed) m_logger->info("Generation finished, total chunks yielded: {}", chunks);
}

std::optional<std::string> MLXLLMLoader::serializeToolCallForPrompt(const LLMToolCall& toolCall) {
  try {
    // The dump and parse round trip fails on text that is not valid UTF-8, because dump() throws
    // with the default handler. Arguments that are not an object, such as [1,2], also give none.
    const Json encoded =
        Json::parse(Json{{"function", {{"name", toolCall.name}, {"arguments", toolCall.arguments}}}}.dump());
    const Json& function = encoded.at("function");
    if (!function.is_object() || !function.at("name").is_string() || !function.at("arguments").is_object())
      return std::nullopt;
    const Json call = {{"name", function.at("name")}, {"arguments", function.at("arguments")}};
    // For name "search" with arguments {"q":"x"}, this gives
    // "<tool_call>\n{"arguments":{"q":"x"},"name":"search"}\n</tool_call>", with the keys in
    // sorted order.
    return "<tool_call>\n" + call.dump() + "\n</tool_call>";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> MLXLLMLoader::renderToolCall(const LLMToolCall& toolCall, bool streamed) {
  if (std::optional<std::string> text = serializeToolCallForPrompt(toolCall)) {
    // The model's own words: details, not progress.
    if (streamed)
      m_logger->debug("ToolCall (stream) serialized: {}", platform::characterPrefix(*text, 200));
    else
      m_logger->debug("ToolCall serialized successfully: {}", platform::characterPrefix(*text, 200));
    return text;
  }
  if (streamed)
    m_logger->error("serializeToolCallForPrompt (stream) failed, using raw fallback");
  else
    m_logger->error("serializeToolCallForPrompt failed, using raw fallback");
  // The fallback keeps arguments that are not objects: [1,2] gives {"arguments":[1,2],"name":...}
  // inside the tags.
  std::string raw;
  try {
    raw = Json{{"function", {{"name", toolCall.name}, {"arguments", toolCall.arguments}}}}.dump();
  } catch (const std::exception&) {
    return std::nullopt;  // not even the raw form can be written
  }
  m_logger->debug("Raw toolCall JSON: {}", raw);
  try {
    const Json parsed = Json::parse(raw);
    const auto function = parsed.find("function");
    if (function != parsed.end() && function->is_object()) {
      const auto name = function->find("name");
      if (name != function->end() && name->is_string()) {
        const auto arguments = function->find("arguments");
        const Json call = {{"name", *name},
                           {"arguments", arguments != function->end() ? *arguments : Json::object()}};
        return "<tool_call>\n" + call.dump() + "\n</tool_call>";
      }
    }
  } catch (const std::exception&) {
  }
  // Reached when the parse throws or the parsed form lacks a string name; the raw text is wrapped
  // as it is.
  return "<tool_call>\n" + raw + "\n</tool_call>";
}

void MLXLLMLoader::startStream(LLMRequest request, LLMStreamHandler handler, std::stop_token stop) {
  // The task owns the request and the handler. It uses this loader, which the destructor's
  // waitForDone() keeps alive until the task ends.
  m_workers->start([this, request = std::move(request), handler = std::move(handler),
                    stop = std::move(stop)]() mutable { stream(std::move(request), handler, stop); });
}

void MLXLLMLoader::stream(LLMRequest request, const LLMStreamHandler& handler, std::stop_token stop) {
  const auto finish = [&](std::exception_ptr error) {
    if (handler.onFinished) handler.onFinished(std::move(error));
  };
  // The caller and the loader's destructor may each stop the stream.
  std::stop_source streamStop;
  // A stop_callback registered on a token that is already stopped runs at once, so the single
  // check of streamStop below covers both sources. Both callbacks are removed when stream()
  // returns.
  const std::stop_callback stopByCaller(stop, [&] { streamStop.request_stop(); });
  const std::stop_callback stopByLoader(m_stopStreams.get_token(), [&] { streamStop.request_stop(); });
  const std::size_t messageCount = request.messages.size();
  m_logger->info("generateStream called with {} messages, tools: {}", messageCount, countOf(request.tools));
  // A stream already stopped loads nothing.
  if (streamStop.stop_requested()) return finish(nullptr);
  try {
    if (!ensureLoadedUnlessStopped(streamStop.get_token())) return finish(nullptr);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    m_logger->error("generateStream error: {}", platform::describe(error));
    return finish(error);
  }
  // The shared copy keeps the model alive for the whole generation, even if it is unloaded
  // meanwhile.
  std::shared_ptr<LanguageModel> model = modelContainer();
  // Can be null after a successful ensure only if unload() ran on another thread between the two
  // locks.
  if (!model) {
    m_logger->error("Model container is nil after loading");
    const auto error = std::make_exception_ptr(MLXError::modelNotLoaded());
    m_logger->error("generateStream error: {}", platform::describe(error));
    return finish(error);
  }
  m_logger->info("Model loaded successfully, preparing input...");
  m_logger->info("Converted {} chat messages, {} tools", messageCount, countOf(request.tools));
  m_logger->info("Starting generation...");
  try {
    runGeneration(
        *model, std::move(request), /*streamed=*/true,
        [&](std::string_view piece) {
          if (handler.onPiece) handler.onPiece(piece);
        },
        streamStop.get_token());
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    m_logger->error("generateStream error: {}", platform::describe(error));
    return finish(error);
  }
  // A generation ended by a stop also arrives here and finishes without an error.
  finish(nullptr);
}

std::string MLXLLMLoader::complete(LLMRequest request, std::stop_token stop) {
  m_logger->info("generate (non-streaming) called with {} messages, tools: {}", request.messages.size(),
                 countOf(request.tools));
  for (std::size_t index = 0; index < request.messages.size(); ++index) {
    // The content is the user's or a document's text: a detail for debugging only.
    m_logger->debug("  msg[{}] role={} content={}...", index, request.messages[index].role,
                    platform::characterPrefix(request.messages[index].content, 120));
  }
  // A request already stopped loads nothing; one stopped while it waits for another caller's
  // load has nothing to say.
  if (stop.stop_requested() || !ensureLoadedUnlessStopped(stop)) return {};
  std::shared_ptr<LanguageModel> model = modelContainer();
  if (!model) throw MLXError::modelNotLoaded();
  std::string result;
  runGeneration(
      *model, std::move(request), /*streamed=*/false, [&](std::string_view piece) { result += piece; }, stop);
  m_logger->info("generate (non-streaming) finished, result length: {}", platform::characterCount(result));
  return result;
}

bool MLXLLMLoader::isLoaded() const {
  std::lock_guard lock(m_mutex);
  return m_isLoaded;
}

bool MLXLLMLoader::isLoadedFromCache() const {
  std::lock_guard lock(m_mutex);
  return m_isLoadedFromCache;
}

bool MLXLLMLoader::isLoading() const {
  std::lock_guard lock(m_mutex);
  return m_isLoading;
}

std::optional<std::string> MLXLLMLoader::currentModelId() const {
  std::lock_guard lock(m_mutex);
  return m_currentModelId;
}

std::shared_ptr<LanguageModel> MLXLLMLoader::modelContainer() const {
  std::lock_guard lock(m_mutex);
  return m_modelContainer;
}

}  // namespace mindloom
