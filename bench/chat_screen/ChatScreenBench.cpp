// chat_screen_bench: the chat screen's frame times while a 2,000-token answer streams into a
// conversation of 200 earlier messages, against the same screen redrawn with no stream. The
// screen is the real ChatView over the real ChatViewModel and pipeline; only the model's
// answer is scripted, one token every 16 ms. A frame's time is the main thread's work for it:
// handing the chunk to the view model (the bindings it runs) plus the frame itself, from the
// end of the animations to the swap (polish, layout, synchronisation, rendering). The baseline
// asks for a redraw on the same clock. Target: no streamed frame longer than twice the idle
// median. Baseline and stream run in alternating rounds; besides the pooled figure the bench
// prints each round's, the median of the rounds, and the longest streamed frame against the
// longest idle one, since a shared machine stalls idle frames too.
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
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "chat/ChatAnswerModel.h"
#include "chat/ChatPipeline.h"
#include "chat/ChatScreenServices.h"
#include "chat/ChatService.h"
#include "chat/ChatViewModel.h"
#include "chat/KBToolService.h"
#include "model/ChatHistoryStore.h"
#include "model/ChatMessage.h"
#include "model/ChatSession.h"
#include "model/KnowledgeBaseManager.h"
#include "model/KnowledgeGraphStoreCache.h"
#include "platform/desktop/QmlValues.h"
#include "storeadapter/SemblantKitManager.h"
#include "tests/fixtures/TemporaryFolder.h"

Q_IMPORT_QML_PLUGIN(Mindloom_ChatPlugin)
Q_IMPORT_QML_PLUGIN(Mindloom_DesktopPlugin)

namespace {

using namespace Qt::Literals::StringLiterals;
using mindloom::platform::Uuid;

constexpr int kEarlierMessages = 200;
constexpr int kAnswerTokens = 2000;
constexpr int kTickMilliseconds = 16;
// As many idle frames as streamed ones, so that the longest of each are drawn from samples of
// one size.
constexpr int kIdleTicks = kAnswerTokens;
constexpr int kRounds = 4;

// The model's side: the answer the bench writes, chunk by chunk.
class ScriptedAnswer : public mindloom::ChatAnswerModel {
 public:
  void streamAnswer(const std::vector<mindloom::LLMChatMessage>&, std::string_view, QObject* receiver,
                    Handler handler, std::stop_token) override {
    m_receiver = receiver;
    m_handler = std::move(handler);
  }
  bool isOpen() const { return m_handler.onChunk != nullptr; }
  void chunk(const std::string& text) {
    if (m_receiver) m_handler.onChunk(text);
  }
  void finish() {
    if (m_receiver) m_handler.onEnd(nullptr);
  }

 private:
  QPointer<QObject> m_receiver;
  Handler m_handler;
};

// A question goes to the model directly: nothing asks for keywords.
class NoKeywords : public mindloom::LanguageModelPort {
 public:
  std::string complete(mindloom::LLMRequest, std::stop_token) override { return {}; }
  void stream(mindloom::LLMRequest, const mindloom::LLMStreamHandler& handler, std::stop_token) override {
    handler.onFinished(nullptr);
  }
  void startStream(mindloom::LLMRequest, mindloom::LLMStreamHandler handler, std::stop_token) override {
    handler.onFinished(nullptr);
  }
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
  NoKeywords noKeywords;
  mindloom::ChatService keywords{noKeywords};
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

// The frames of one recording: each frame's time, and its two parts.
struct Recording {
  std::vector<double> times;   // ms
  std::vector<double> frames;  // ms, from the end of the animations to the swap
  std::vector<double> works;   // ms, handed over since the previous frame started
};

// Times every frame of `window`: the main thread's work from the end of its animations to its
// swap, plus whatever was added with addWork() before the frame started. Under the threaded
// render loop the swap happens on the render thread; its time is taken there, so that what the
// main thread does meanwhile (the next chunk) is neither waited for nor counted twice.
class FrameClock : public QObject {
 public:
  explicit FrameClock(QQuickWindow* window) {
    m_clock.start();
    connect(window, &QQuickWindow::afterAnimating, this, [this] {
      m_start = m_clock.nsecsElapsed();
      m_startWork += m_pendingWork;
      m_pendingWork = 0;
    });
    // Emitted while the main thread waits for the synchronisation, so its values can be read.
    connect(
        window, &QQuickWindow::afterSynchronizing, this,
        [this] {
          m_syncedStart = m_start;
          m_syncedWork = m_startWork;
          m_startWork = 0;
        },
        Qt::DirectConnection);
    connect(
        window, &QQuickWindow::frameSwapped, this,
        [this] {
          const double frame = static_cast<double>(m_clock.nsecsElapsed() - m_syncedStart) / 1e6;
          std::lock_guard lock(m_mutex);
          if (!m_recording || m_syncedStart < 0) return;
          m_recorded.frames.push_back(frame);
          m_recorded.works.push_back(m_syncedWork);
          m_recorded.times.push_back(frame + m_syncedWork);
          m_syncedStart = -1;
        },
        Qt::DirectConnection);
  }
  void start() {
    std::lock_guard lock(m_mutex);
    m_recorded = {};
    m_pendingWork = 0;
    m_startWork = 0;
    m_recording = true;
  }
  Recording stop() {
    std::lock_guard lock(m_mutex);
    m_recording = false;
    return std::move(m_recorded);
  }
  void addWork(double milliseconds) { m_pendingWork += milliseconds; }

 private:
  QElapsedTimer m_clock;
  // Main thread:
  qint64 m_start = -1;
  double m_pendingWork = 0;
  double m_startWork = 0;
  // Render thread (the main thread waits while they are set):
  qint64 m_syncedStart = -1;
  double m_syncedWork = 0;
  std::mutex m_mutex;
  // Guarded by m_mutex:
  bool m_recording = false;
  Recording m_recorded;
};

void append(std::vector<double>& to, const std::vector<double>& values) {
  to.insert(to.end(), values.begin(), values.end());
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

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
       {u"sessionId"_s, QVariant::fromValue(mindloom::platform::desktop::toQUuid(session->id()))}}));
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

  // Rounds of the baseline (the same screen redrawn on the stream's clock, no chunk) and of the
  // stream, taken in turn, so that a stretch of load on the machine falls on both. The first
  // baseline is the conversation before the question; the later ones pause the open answer.
  const std::vector<std::string> tokens = answerTokens(random);
  std::string expected;
  std::size_t next = 0;
  std::vector<double> idleTimes;
  std::vector<double> streamed;
  std::vector<double> handingTimes;
  std::vector<double> drawingTimes;
  std::vector<std::pair<Stats, Stats>> rounds;  // (idle, streamed)
  for (int round = 0; round < kRounds; ++round) {
    int tick = 0;
    clock.start();
    runTicks([&] {
      window->update();
      return ++tick < kIdleTicks / kRounds;
    });
    const Recording idleRound = clock.stop();

    if (round == 0) {
      chat->setInputMessage(u"Why do cats sleep in the sun?"_s);
      chat->sendMessage();
      waitFor([&] { return services.answer.isOpen(); });
    }
    const std::size_t roundEnd = tokens.size() * static_cast<std::size_t>(round + 1) / kRounds;
    clock.start();
    runTicks([&] {
      QElapsedTimer work;
      work.start();
      services.answer.chunk(tokens[next]);
      clock.addWork(static_cast<double>(work.nsecsElapsed()) / 1e6);
      expected += tokens[next];
      return ++next < roundEnd;
    });
    if (round == kRounds - 1) {
      services.answer.finish();
      waitFor([&] { return !chat->isGenerating(); });
    }
    QCoreApplication::processEvents();
    const Recording streamRound = clock.stop();

    rounds.emplace_back(stats(idleRound.times), stats(streamRound.times));
    append(idleTimes, idleRound.times);
    append(streamed, streamRound.times);
    append(handingTimes, streamRound.works);
    append(drawingTimes, streamRound.frames);
  }
  const Stats idle = stats(idleTimes);
  const Stats stream = stats(streamed);
  const Stats handing = stats(handingTimes);
  const Stats drawing = stats(drawingTimes);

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
              idleTimes.size(), idle.median, idle.p95, idle.max);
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
  const auto idleOver =
      std::count_if(idleTimes.begin(), idleTimes.end(), [&](double time) { return time > 2 * idle.median; });
  std::printf("  frames over twice the idle median: streamed %zu of %zu, idle %zu of %zu\n",
              static_cast<std::size_t>(over), streamed.size(), static_cast<std::size_t>(idleOver),
              idleTimes.size());
  std::printf("  longest streamed frame / idle median: %.2f (target <= 2)\n",
              idle.median > 0 ? stream.max / idle.median : 0.0);

  // The same figures per round, and their medians: one stall of the machine moves one round,
  // not the verdict. The longest idle frame shows what the machine alone does to a frame.
  std::vector<double> overIdleMedian;
  std::vector<double> overIdleMax;
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    const auto& [idleRound, streamRound] = rounds[round];
    overIdleMedian.push_back(idleRound.median > 0 ? streamRound.max / idleRound.median : 0.0);
    overIdleMax.push_back(idleRound.max > 0 ? streamRound.max / idleRound.max : 0.0);
    std::printf(
        "  round %zu: idle median %6.2f max %6.2f ms | streamed median %6.2f max %6.2f ms | "
        "longest / idle median %5.2f, / longest idle %5.2f\n",
        round + 1, idleRound.median, idleRound.max, streamRound.median, streamRound.max,
        overIdleMedian.back(), overIdleMax.back());
  }
  std::printf(
      "  median of %zu rounds: longest streamed frame / idle median %.2f, / longest idle frame %.2f\n",
      rounds.size(), median(overIdleMedian), median(overIdleMax));
  std::printf("  longest streamed frame / longest idle frame: %.2f\n",
              idle.max > 0 ? stream.max / idle.max : 0.0);
  return 0;
}
