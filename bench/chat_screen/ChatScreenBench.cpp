// chat_screen_bench: the chat screen's frame times while a 2,000-token answer streams into a
// conversation of 200 earlier messages, against the same screen redrawn with no stream. The
// screen is the real ChatView over the real ChatViewModel and pipeline; only the model's
// answer is scripted, one token every 16 ms. A frame's time is the main thread's work for it:
// handing the chunk to the view model (the bindings it runs) plus the frame itself, from the
// end of the animations to the swap (polish, layout, synchronisation, rendering). The baseline
// asks for a redraw on the same clock. Target: no streamed frame longer than twice the idle
// median.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/chat_screen_bench
#include <QtQml/qqmlextensionplugin.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chat/ChatAnswerModel.h"
#include "chat/ChatPipeline.h"
#include "chat/ChatScreenServices.h"
#include "chat/ChatService.h"
#include "chat/ChatViewModel.h"
#include "chat/KBToolService.h"
#include "chat/detail/QmlValues.h"
#include "ingest/SemblantKitManager.h"
#include "model/ChatHistoryStore.h"
#include "model/ChatMessage.h"
#include "model/ChatSession.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "tests/fixtures/TemporaryFolder.h"

Q_IMPORT_QML_PLUGIN(Mindloom_ChatPlugin)
Q_IMPORT_QML_PLUGIN(Mindloom_DesktopPlugin)

namespace {

using namespace Qt::Literals::StringLiterals;
using mindloom::platform::Uuid;

constexpr int kEarlierMessages = 200;
constexpr int kAnswerTokens = 2000;
constexpr int kTickMilliseconds = 16;

// The model's side: the answer the bench writes, chunk by chunk.
class ScriptedAnswer : public mindloom::ChatAnswerModel {
 public:
  void streamAnswer(const std::vector<mindloom::LLMChatMessage>&, const QString&, QObject* receiver,
                    Handler handler) override {
    m_receiver = receiver;
    m_handler = std::move(handler);
  }
  bool isOpen() const { return m_handler.onChunk != nullptr; }
  void chunk(const QString& text) {
    if (m_receiver) m_handler.onChunk(text);
  }
  void finish() {
    if (m_receiver) m_handler.onEnd(nullptr);
  }

 private:
  QPointer<QObject> m_receiver;
  Handler m_handler;
};

// The services of a chat screen over a temporary documents folder; no knowledge base, so a
// question goes to the model directly.
struct ChatScreenEnvironment {
  mindloom::testing::TemporaryFolder documents;
  mindloom::KnowledgeGraphStoreCache graphStores;
  mindloom::KnowledgeBaseManager registry{documents.path(), {}};
  mindloom::KBToolService searchTool{
      {[](const std::string&, const mindloom::KnowledgeBaseMetadata&, std::int64_t, std::optional<double>) {
         return std::vector<mindloom::SemblantKitManager::SearchHit>{};
       },
       &graphStores, [this](const Uuid& id) { return registry.databaseURL(id); }}};
  mindloom::ChatService keywords{
      [](const std::vector<mindloom::LLMMessageMap>&, std::int64_t, float, float) { return std::string(); }};
  ScriptedAnswer answer;
  mindloom::ChatPipeline pipeline{
      mindloom::ChatGeneration::Services{&registry, &keywords, &searchTool, &answer, nullptr}};
  mindloom::ChatHistoryStore chatHistory{documents / mindloom::ChatHistoryStore::kFileName};
};

// Words of a made-up answer: about four characters and a space each, a paragraph break every
// sixty tokens.
std::vector<std::string> answerTokens(std::mt19937& random) {
  static const char* const words[] = {"the",       "cat", "sat",   "on",    "mat",   "because",
                                      "warm",      "sun", "light", "falls", "there", "every",
                                      "afternoon", "and", "it",    "sleeps"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  std::vector<std::string> tokens = {"<think>", "The user asks about cats.", "</think>", "\n\n"};
  while (tokens.size() < kAnswerTokens)
    tokens.push_back(tokens.size() % 60 == 0 ? std::string(".\n\n") : std::string(words[pick(random)]) + " ");
  return tokens;
}

std::string earlierText(std::mt19937& random, bool answer) {
  std::uniform_int_distribution<int> length(8, answer ? 120 : 20);
  std::string text = answer && random() % 3 == 0 ? "<think>Recall the notes.</think>" : "";
  for (int word = length(random); word > 0; --word)
    text += (word % 15 == 0 ? "\n" : "") + std::string("word ");
  return text;
}

struct Stats {
  double median = 0;
  double p95 = 0;
  double max = 0;
};
Stats stats(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {};
  return {values[values.size() / 2], values[values.size() * 95 / 100], values.back()};
}

// Times every frame of `window`: the main thread's work from the end of its animations to its
// swap, plus whatever was added with addWork() since the previous frame.
class FrameClock : public QObject {
 public:
  explicit FrameClock(QQuickWindow* window) {
    connect(window, &QQuickWindow::afterAnimating, this, [this] { m_frame.start(); });
    connect(window, &QQuickWindow::frameSwapped, this, [this] {
      if (!m_frame.isValid() || !m_recording) return;
      const double frame = static_cast<double>(m_frame.nsecsElapsed()) / 1e6;
      m_frames.push_back(frame);
      m_works.push_back(m_pendingWork);
      m_times.push_back(frame + m_pendingWork);
      m_pendingWork = 0;
      m_frame.invalidate();
    });
  }
  // The two parts of the frames of the last recording.
  const std::vector<double>& frameParts() const { return m_frames; }
  const std::vector<double>& workParts() const { return m_works; }
  void start() {
    m_times.clear();
    m_frames.clear();
    m_works.clear();
    m_pendingWork = 0;
    m_recording = true;
  }
  std::vector<double> stop() {
    m_recording = false;
    return m_times;
  }
  void addWork(double milliseconds) { m_pendingWork += milliseconds; }

 private:
  QElapsedTimer m_frame;
  bool m_recording = false;
  double m_pendingWork = 0;
  std::vector<double> m_times;
  std::vector<double> m_frames;
  std::vector<double> m_works;
};

// Runs `tick` every kTickMilliseconds until it returns false.
void runTicks(const std::function<bool()>& tick) {
  QEventLoop loop;
  QTimer timer;
  timer.setInterval(kTickMilliseconds);
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (!tick()) loop.quit();
  });
  timer.start();
  loop.exec();
}

void waitFor(const std::function<bool()>& condition) {
  QElapsedTimer clock;
  clock.start();
  while (!condition() && clock.elapsed() < 60'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "chat_screen_bench needs a display: run it under xvfb-run\n");
    return 1;
  }
  QQuickStyle::setStyle(u"Fusion"_s);
  std::mt19937 random(7);

  // A stored conversation of 200 messages, a third of the answers with a reasoning block.
  ChatScreenEnvironment services;
  auto* session = services.chatHistory.insert(
      std::make_unique<mindloom::ChatSession>(Uuid::random(), "Cats", std::vector<Uuid>{}));
  for (int index = 0; index < kEarlierMessages; ++index) {
    const bool answer = index % 2 == 1;
    auto message = std::make_unique<mindloom::ChatMessage>(Uuid::random(), answer ? "assistant" : "user",
                                                           earlierText(random, answer));
    message->setCreatedAt(session->createdAt() + std::chrono::milliseconds(index));
    session->addMessage(std::move(message));
  }
  mindloom::ChatScreenServices screens(services.registry, services.chatHistory, services.pipeline,
                                       services.searchTool);

  QQmlApplicationEngine engine;
  engine.addImportPath(u"qrc:/qt/qml"_s);
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport QtQuick.Controls\nimport Mindloom.Chat\n"
      "ApplicationWindow { id: host; width: 1000; height: 760; visible: true\n"
      " property ChatScreenServices services\n property var sessionId\n"
      " ChatView { objectName: \"screen\"; anchors.fill: parent; services: host.services; sessionId: "
      "host.sessionId } }\n",
      QUrl(u"qrc:/bench/Host.qml"_s));
  std::unique_ptr<QObject> root(component.createWithInitialProperties(
      {{u"services"_s, QVariant::fromValue(&screens)},
       {u"sessionId"_s, QVariant::fromValue(mindloom::chat::detail::toQUuid(session->id()))}}));
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (!window) {
    std::fprintf(stderr, "cannot load the chat screen: %s\n", qPrintable(component.errorString()));
    return 1;
  }
  auto* chat = root->findChild<QObject*>(u"screen"_s)->property("chat").value<mindloom::ChatViewModel*>();
  waitFor([&] { return window->isExposed() && chat->messages()->rowCount() == kEarlierMessages; });
  if (chat->messages()->rowCount() != kEarlierMessages) {
    std::fprintf(stderr, "the conversation did not load\n");
    return 1;
  }
  FrameClock clock(window);

  // The baseline: the same screen, redrawn on the stream's clock.
  const int ticks = kAnswerTokens;
  int tick = 0;
  clock.start();
  runTicks([&] {
    window->update();
    return ++tick < ticks / 4;
  });
  const Stats idle = stats(clock.stop());

  // The stream.
  chat->setInputMessage(u"Why do cats sleep in the sun?"_s);
  chat->sendMessage();
  waitFor([&] { return services.answer.isOpen(); });
  const std::vector<std::string> tokens = answerTokens(random);
  std::string expected;
  std::size_t next = 0;
  clock.start();
  runTicks([&] {
    QElapsedTimer work;
    work.start();
    services.answer.chunk(QString::fromStdString(tokens[next]));
    clock.addWork(static_cast<double>(work.nsecsElapsed()) / 1e6);
    expected += tokens[next];
    return ++next < tokens.size();
  });
  services.answer.finish();
  waitFor([&] { return !chat->isGenerating(); });
  QCoreApplication::processEvents();
  const std::vector<double> streamed = clock.stop();
  const Stats stream = stats(streamed);
  const Stats handing = stats(clock.workParts());
  const Stats drawing = stats(clock.frameParts());

  // The screen must have shown what it was sent, with the list at its end.
  const QString shown = chat->messages()
                            ->index(kEarlierMessages + 1)
                            .data(mindloom::ChatMessageListModel::ContentRole)
                            .toString();
  auto* list = root->findChild<QQuickItem*>(u"messageList"_s);
  if (shown != QString::fromStdString(expected) || !list || !list->property("atYEnd").toBool()) {
    std::fprintf(stderr, "the streamed answer is not what the screen shows at the end of its list\n");
    return 1;
  }

  std::printf("chat screen, %d earlier messages, %d-token answer, one token every %d ms\n", kEarlierMessages,
              kAnswerTokens, kTickMilliseconds);
  std::printf("  idle list, redrawn:   %4zu frames  median %6.2f ms  p95 %6.2f ms  max %6.2f ms\n",
              static_cast<std::size_t>(ticks / 4), idle.median, idle.p95, idle.max);
  std::printf("  streaming answer:     %4zu frames  median %6.2f ms  p95 %6.2f ms  max %6.2f ms\n",
              streamed.size(), stream.median, stream.p95, stream.max);
  std::printf("    of which handing the chunk over: median %6.2f ms  p95 %6.2f ms  max %6.2f ms\n",
              handing.median, handing.p95, handing.max);
  std::printf("    of which the frame itself:       median %6.2f ms  p95 %6.2f ms  max %6.2f ms\n",
              drawing.median, drawing.p95, drawing.max);
  std::vector<std::pair<double, std::size_t>> slowest;
  for (std::size_t frame = 0; frame < streamed.size(); ++frame) slowest.emplace_back(streamed[frame], frame);
  std::sort(slowest.rbegin(), slowest.rend());
  std::printf("  slowest streamed frames (ms @ frame):");
  for (std::size_t rank = 0; rank < std::min<std::size_t>(8, slowest.size()); ++rank)
    std::printf(" %.1f@%zu", slowest[rank].first, slowest[rank].second);
  std::printf("\n");
  const auto over =
      std::count_if(streamed.begin(), streamed.end(), [&](double time) { return time > 2 * idle.median; });
  std::printf("  streamed frames over twice the idle median: %zu of %zu\n", static_cast<std::size_t>(over),
              streamed.size());
  std::printf("  longest streamed frame / idle median: %.2f (target <= 2)\n",
              idle.median > 0 ? stream.max / idle.median : 0.0);
  return 0;
}
