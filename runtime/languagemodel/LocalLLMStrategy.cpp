/*
 * Turns a conversation and optional retrieved context into a model request, and wraps the caller's
 * stream handler with logging. chatStream() hands both to the port's background stream and returns
 * at once. chat() runs the port's blocking stream and joins the pieces itself. Both paths use
 * request() and logged(), so the sampling settings and the logging are the same for both.
 */
#include "runtime/languagemodel/LocalLLMStrategy.h"

#include <spdlog/logger.h>

#include "platform/base/ErrorDescription.h"
#include "platform/base/Graphemes.h"
#include "platform/base/Logging.h"

namespace mindloom {
namespace {

// The fixed sampling settings of every request built here: at most 1024 new tokens, temperature
// 0.6, top-p 0.95.
constexpr std::int64_t kMaxTokens = 1024;
constexpr float kTemperature = 0.6f;
constexpr float kTopP = 0.95f;

}  // namespace

// A function-local static is built once, on the first call, and its initialisation is thread-safe;
// returning a reference lets request() append it without an extra copy.
const std::string& LocalLLMStrategy::knowledgeBaseSystemPrompt() {
  static const std::string prompt =
      "You are a Q&A assistant based on a professional knowledge base. Your task is to answer user questions "
      "based "
      "on the provided [Known Information].\n"
      "\n"
      "### Behavior Guidelines:\n"
      "1. **Faithful to Source**: Only use content from [Known Information] to answer. Strictly prohibited "
      "from "
      "adding any knowledge or common sense outside the known information.\n"
      "2. **Reject Hallucination**: If the user's question cannot be found in [Known Information], or if the "
      "information is insufficient to make a judgment, directly reply: \"Sorry, no relevant information "
      "found in the "
      "existing knowledge base.\", do not attempt to fabricate.\n"
      "3. **Citation Source**: If the answer consists of multiple information fragments, briefly state which "
      "content "
      "was referenced at the end of the answer.\n"
      "4. **Stay Concise**: Do not use meaningless opening remarks (such as \"According to the information "
      "you "
      "provided...\"), get straight to the point.\n"
      "\n"
      "### Known Information:\n";
  return prompt;
}

LocalLLMStrategy::LocalLLMStrategy(LanguageModelPort& model, DeviceDetector* deviceDetector,
                                   ModelManager* modelManager, MLXInferenceEngine* inferenceEngine)
    : m_model(model),
      m_deviceDetector(deviceDetector),
      m_modelManager(modelManager),
      m_inferenceEngine(inferenceEngine),
      m_logger(platform::makeLogger("ziz.mindloom.localllm", "strategy")) {}

LLMRequest LocalLLMStrategy::request(const std::vector<LLMChatMessage>& messages,
                                     std::string_view context) const {
  // The one copy of the conversation on its way to the model: the caller keeps its messages,
  // and the request is moved from here on.
  LLMRequest request{.messages = {},
                     .tools = std::nullopt,
                     .maxTokens = kMaxTokens,
                     .temperature = kTemperature,
                     .topP = kTopP};
  request.messages.reserve(messages.size() + 1);
  std::string system;
  // Without context the short plain prompt is used. With context the prompt is followed directly
  // by the context, with nothing between: for context "A", the message ends "### Known
  // Information:\n" followed by "A".
  if (context.empty()) {
    system = kPlainSystemPrompt;
  } else {
    // Reserving the combined length lets the two appends share one allocation.
    system.reserve(knowledgeBaseSystemPrompt().size() + context.size());
    system.append(knowledgeBaseSystemPrompt()).append(context);
  }
  // The system message always comes first, so the request holds messages.size() + 1 entries, which
  // is what the reserve above allows for.
  request.messages.push_back({.role = "system", .content = std::move(system)});
  for (const LLMChatMessage& message : messages)
    request.messages.push_back(
        {.role = message.role == LLMChatMessage::MessageRole::User ? "user" : "assistant",
         .content = message.content});
  // Counts and lengths only: the messages are the user's questions and documents.
  m_logger->info("chatStream: {} messages, context length: {}", request.messages.size(),
                 platform::characterCount(context));
  return request;
}

LLMStreamHandler LocalLLMStrategy::logged(LLMStreamHandler handler) const {
  // One stream's count; its pieces come one after another on one thread.
  auto chunkCount = std::make_shared<std::int64_t>(0);
  return {.onPiece =
              [logger = m_logger, chunkCount, onPiece = std::move(handler.onPiece)](std::string_view piece) {
                // Incremented before logging, so the first piece is logged as #1.
                logger->info("chatStream: received chunk #{}, length: {}", ++*chunkCount,
                             platform::characterCount(piece));
                // Either member of the caller's handler may be empty; an empty one is skipped
                // rather than called.
                if (onPiece) onPiece(piece);
              },
          .onFinished =
              [logger = m_logger, chunkCount,
               onFinished = std::move(handler.onFinished)](std::exception_ptr error) {
                // An error is logged through describe(). A clean end logs the number of pieces,
                // for example "total chunks: 3" after three pieces.
                if (error)
                  logger->error("chatStream: error - {}", platform::describe(error));
                else
                  logger->info("chatStream: stream finished, total chunks: {}", *chunkCount);
                // The error is moved on to the caller's handler after logging, so the caller still
                // receives it.
                if (onFinished) onFinished(std::move(error));
              }};
}

void LocalLLMStrategy::chatStream(const std::vector<LLMChatMessage>& messages, std::string_view context,
                                  LLMStreamHandler handler, std::stop_token stop) {
  LLMRequest modelRequest = request(messages, context);
  m_logger->info("chatStream: starting detached task, calling MLXLLMLoader...");
  // Returns as soon as the port has taken the request; the wrapped handler then runs on the
  // generating thread.
  m_model.startStream(std::move(modelRequest), logged(std::move(handler)), std::move(stop));
  m_logger->info("chatStream: source stream obtained, starting to consume...");
}

std::string LocalLLMStrategy::chat(const std::vector<LLMChatMessage>& messages, std::string_view context,
                                   std::stop_token stop) {
  std::string answer;
  std::exception_ptr failure;
  LLMRequest modelRequest = request(messages, context);
  m_logger->info("chatStream: starting detached task, calling MLXLLMLoader...");
  m_logger->info("chatStream: source stream obtained, starting to consume...");
  // Blocks until onFinished has run. That is why the lambdas can capture the local answer and
  // failure by reference.
  m_model.stream(std::move(modelRequest),
                 logged({.onPiece = [&answer](std::string_view piece) { answer += piece; },
                         .onFinished = [&failure](std::exception_ptr error) { failure = std::move(error); }}),
                 std::move(stop));
  // Checked only after the stream has ended, so on an error the pieces already joined into the
  // answer are dropped.
  if (failure) std::rethrow_exception(failure);
  return answer;
}

}  // namespace mindloom
