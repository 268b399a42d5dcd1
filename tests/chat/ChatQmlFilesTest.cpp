// Every QML file of the chat and search screens loads in a real engine and draws without a
// single warning; the two screens are driven through their states over real view models.
#include <QtQml/qqmlextensionplugin.h>
#include <gmock/gmock.h>

#include <QDir>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QSignalSpy>
#include <QTextDocument>
#include <functional>

#include "chat/ChatScreenServices.h"
#include "chat/ChatViewModel.h"
#include "chat/MessageSegmentListModel.h"
#include "chat/SearchViewModel.h"
#include "platform/desktop/QmlValues.h"
#include "runtime/languagemodel/MLXError.h"
#include "tests/chat/ChatTestSupport.h"
#include "tests/fixtures/QmlWindow.h"
#include "tests/fixtures/QtWarningCollector.h"
#include "tests/fixtures/QuickItems.h"
#include "tests/fixtures/ScreenLayout.h"

// Links the statically built QML plugins into the test binary, so that the "import Mindloom.Chat"
// in each loaded source resolves.
Q_IMPORT_QML_PLUGIN(Mindloom_ChatPlugin)
Q_IMPORT_QML_PLUGIN(Mindloom_DesktopPlugin)

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using platform::desktop::toQUuid;
using testing::findItem;
using testing::findItems;
using ::testing::IsEmpty;
using Hits = testing::ScriptedVectorSearch::Hits;

// What a Label or TextEdit shows.
QString shownText(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

// The texts of the window that hold markup and are not drawn as plain text, with the type that
// draws them: every item in the scene and every object inside one (a tool tip, a control's
// label), whether shown or not. The samples put markup into every file's and model's text.
QStringList markupReadAsMarkup(QQuickWindow* window) {
  // This is a set because an item appears both among its parent's child items and among its
  // recursive findChildren; the set reports each object once.
  QSet<QObject*> objects;
  std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
    objects.insert(item);
    for (QObject* inner : item->findChildren<QObject*>()) objects.insert(inner);
    for (QQuickItem* child : item->childItems()) visit(child);
  };
  visit(window->contentItem());
  QStringList found;
  for (QObject* object : objects) {
    const QVariant format = object->property("textFormat");
    const QString text = object->property("text").toString();
    // Objects without a textFormat property, or whose text has no '<', cannot misread markup and
    // are skipped.
    if (!format.isValid() || !text.contains(u'<')) continue;
    // Any format other than PlainText (auto, styled or rich) would interpret the markup that the
    // samples put in the texts.
    if (format.toInt() != Qt::PlainText)
      found << QString::fromUtf8(object->metaObject()->className()) + u": "_s + text;
  }
  // Sorted because QSet iteration order is not stable; a failure then lists the offenders in a
  // repeatable order.
  found.sort();
  return found;
}

const std::map<QString, QString>& hosts() {
  // Maps each QML file of the module to a snippet that instantiates it with sample values. Many
  // values hold markup such as "<b>Cats</b>" so that markupReadAsMarkup has something to catch.
  // "host.…" refers to the properties of the window built in load(). The table is built once, on
  // the first call.
  static const std::map<QString, QString> table = {
      {u"ChatView.qml"_s,
       u"ChatView { objectName: \"screen\"; anchors.fill: parent; services: host.services }"_s},
      {u"SearchView.qml"_s,
       u"SearchView { objectName: \"screen\"; anchors.fill: parent; services: host.services }"_s},
      {u"CompactSearchResultCard.qml"_s,
       u"CompactSearchResultCard { width: 280; content: \"<b>Cats</b> sleep\"; knowledgeBaseName: \"Pets\"; "
       "nodeSymbol: \"text.quote\"; hasSimilarity: true; similarityText: \"85%\"; similarityColor: "
       "\"green\"; "
       "hasSourceFile: false; sourceFileText: \"Unknown File\"; hasFullFilePath: true; fullFilePath: "
       "\"/tmp/a\"; "
       "mediaUrls: [{url: \"https://example.org/a.png\", symbol: \"photo\", label: \"Image\"}]; "
       "attachmentText: \"1 attachment(s)\" }"_s},
      {u"KBSelectionButton.qml"_s, u"KBSelectionButton { name: \"Pets\"; isSelected: true }"_s},
      {u"LoadingDots.qml"_s, u"LoadingDots {}"_s},
      {u"MediaDetailView.qml"_s,
       u"MediaDetailView { url: \"https://example.org/a-very-long-link/cat.png\"; symbol: \"film\"; label: "
       "\"Video\" }"_s},
      {u"MediaGalleryView.qml"_s,
       u"MediaGalleryView { width: 600; mediaUrls: [{url: \"a\", symbol: \"photo\", label: \"Image\"}, "
       "{url: \"b\", symbol: \"speaker.wave.2\", label: \"Audio\"}] }"_s},
      {u"MediaThumbnailView.qml"_s,
       u"MediaThumbnailView { url: \"a\"; symbol: \"doc\"; label: \"Document\" }"_s},
      {u"MessageBubble.qml"_s,
       u"MessageBubble { width: 600; role: \"assistant\"; userText: \"\"; segments: host.sampleSegments }"_s},
      {u"MetadataGrid.qml"_s,
       u"MetadataGrid { width: 400; rows: [{label: \"Result ID:\", value: \"3F2A9C1E\", help: \"\"}, "
       "{label: \"Source File:\", value: \"<b>cats</b>.txt\", help: \"<b>cats</b>.txt\"}] }"_s},
      {u"SearchResultCard.qml"_s,
       u"SearchResultCard { width: 600; content: \"Cats\"; knowledgeBaseName: \"Pets\"; nodeSymbol: \"doc\"; "
       "hasSimilarity: true; similarityText: \"85%\"; similarityColor: \"green\"; hasSourceFile: true; "
       "sourceFileText: \"cats.txt\"; hasFullFilePath: false; mediaUrls: [{url: \"a\", symbol: \"photo\", "
       "label: \"Image\"}] }"_s},
      {u"SearchResultDetailView.qml"_s,
       u"SearchResultDetailView { hasResult: true; result: host.sampleResult }"_s},
      {u"SearchResultsList.qml"_s, u"SearchResultsList { anchors.fill: parent; results: host.results }"_s},
      {u"SimilarityBadge.qml"_s, u"SimilarityBadge { text: \"85%\"; colorName: \"green\" }"_s},
      {u"SimilarityBadgeLarge.qml"_s, u"SimilarityBadgeLarge { text: \"85.3%\"; colorName: \"green\" }"_s},
  };
  return table;
}

SearchResult sampleHit(const KnowledgeBaseMetadata& source) {
  // A hit with every optional part filled (similarity, media, short and full file path), so that
  // each row and badge of the detail view is drawn. Its content holds markup.
  SearchResult result;
  result.id = Uuid::random();
  result.content = "<b>Cats</b> sleep sixteen hours a day.";
  result.source = source;
  result.similarity = 0.8534;
  result.nodeType = NodeType::Chunk;
  result.mediaUrls = {{Uuid::random(), "https://example.org/cat.png", MediaType::Image}};
  result.sourceFile = "cats.txt";
  result.fullFilePath = "/home/me/cats.txt";
  return result;
}

class ChatQmlFilesTest : public ::testing::Test {
 protected:
  ChatQmlFilesTest() {
    // Every search returns two hits, scored 0.82 and 0.55, for whichever knowledge base is asked.
    // The first wraps the query in <i> markup; neither has a source file. The search screen test
    // counts on these two hits and that score.
    m_services.vectorSearch().hits = [](const std::string& query, const KnowledgeBaseMetadata&) {
      return Hits{{Uuid::random(), "<i>" + query + "</i> passage one", 0.82},
                  {Uuid::random(), query + " passage two", 0.55}};
    };
    // SearchResultsList's host shows this one-hit list.
    m_results.reset({sampleHit(m_cats)});
    // MessageBubble's host shows these segments: a reasoning block and an answer, both with
    // markup.
    m_segments.setText("<think>Let me see</think><b>Cats</b>\n\nsleep");
  }

  // Loads `item` into a window with the test's objects at hand.
  std::unique_ptr<testing::QmlWindow> load(const QString& item) {
    // The window has the id "host" and declares the properties that the snippets of hosts() read;
    // the item is appended as its last child.
    const QString source =
        u"import QtQuick\nimport QtQuick.Controls\nimport Mindloom.Chat\n"
        "ApplicationWindow {\n id: host\n width: 1000; height: 700; visible: true\n"
        " property ChatScreenServices services\n property SearchResultListModel results\n"
        " property var sampleResult\n property MessageSegmentListModel sampleSegments\n "_s +
        item + u"\n}\n"_s;
    // The values passed here fill host's properties. The screen services, results and segments are
    // fixture members, so each window must be destroyed before the fixture, as the tests' inner
    // scopes ensure.
    return std::make_unique<testing::QmlWindow>(
        source, QVariantMap{{u"services"_s, QVariant::fromValue(&m_screens)},
                            {u"results"_s, QVariant::fromValue(&m_results)},
                            {u"sampleResult"_s, SearchResultListModel::toVariantMap(sampleHit(m_cats))},
                            {u"sampleSegments"_s, QVariant::fromValue(&m_segments)}});
  }
  // The chat screen, loaded, and its view model; both null when it did not load.
  struct ChatScreen {
    std::unique_ptr<testing::QmlWindow> host;
    QQuickWindow* window = nullptr;
    ChatViewModel* chat = nullptr;
  };
  ChatScreen loadChatScreen() {
    // hosts() holds the ChatView snippet, so at() does not throw here.
    ChatScreen screen{load(hosts().at(u"ChatView.qml"_s))};
    // The view is found by the objectName "screen" from its snippet; its "chat" property is the
    // view model that the test drives directly.
    if (QObject* view = screen.host->find<QObject>(u"screen"_s)) {
      screen.window = screen.host->window();
      screen.chat = view->property("chat").value<ChatViewModel*>();
    }
    return screen;
  }
  // grabWindow renders a frame; a null image means nothing could be drawn.
  static void drawFrame(QQuickWindow* window) { EXPECT_FALSE(window->grabWindow().isNull()); }
  // qWaitFor processes events while it polls, so queued updates and animations run; it gives up
  // after 10 seconds.
  static bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 10'000); }

  // Members are built in declaration order. m_services must come first because the knowledge bases
  // and m_screens are made from it.
  testing::ChatServices m_services;
  // The name holds "&" and markup so that the check boxes can be tested for showing it literally.
  KnowledgeBaseMetadata m_cats = m_services.createKnowledgeBase("Cats & <b>Dogs</b>");
  KnowledgeBaseMetadata m_birds = m_services.createKnowledgeBase("Birds");
  ChatScreenServices m_screens{m_services.registry(), m_services.chatHistory(), m_services.pipeline(),
                               m_services.searchTool()};
  SearchResultListModel m_results;
  MessageSegmentListModel m_segments;
};

TEST_F(ChatQmlFilesTest, EveryFileLoadsAndDrawsWithoutAWarning) {
  // The file list comes from the module's resource folder, so a QML file added to the module is
  // picked up here. That file then needs an entry in hosts(), or the assertion below fails.
  const QStringList files =
      QDir(u":/qt/qml/Mindloom/Chat"_s).entryList({u"*.qml"_s}, QDir::Files, QDir::Name);
  ASSERT_FALSE(files.isEmpty());
  for (const QString& file : files) {
    SCOPED_TRACE(file.toStdString());
    const auto host = hosts().find(file);
    ASSERT_NE(host, hosts().end()) << "no way to load " << file.toStdString() << " in this test";
    // A collector per file attributes warnings to that file. The inner scope destroys the window
    // first, so warnings raised during teardown are counted too.
    testing::QtWarningCollector collector;
    {
      const auto loaded = load(host->second);
      QQuickWindow* shown = loaded->window();
      ASSERT_NE(shown, nullptr);
      drawFrame(shown);
      // A metadata value's tool tip exists only while the pointer rests on it.
      for (QQuickItem* value : findItems(shown, u"metadataValue"_s)) {
        // The pointer is moved to each value's centre in scene coordinates; its tool tip is then
        // created and drawn with the next frame.
        const QPoint centre = value->mapToScene(value->boundingRect().center()).toPoint();
        if (!QRect(QPoint(), shown->size()).contains(centre)) continue;  // scrolled out of sight
        QTest::mouseMove(shown, centre);
        drawFrame(shown);
      }
      EXPECT_THAT(markupReadAsMarkup(shown), IsEmpty());
    }
    EXPECT_THAT(collector.warnings(), IsEmpty());
  }
}

// A hit's short file name is shown whole on both cards, beside a long knowledge-base name.
TEST_F(ChatQmlFilesTest, ShortFileNamesShowWholeOnTheCards) {
  const QString common =
      u"content: \"Cats\"; knowledgeBaseName: \"Research notes from the reading group of spring\"; "
      "nodeSymbol: \"doc\"; hasSimilarity: true; similarityText: \"85%\"; similarityColor: \"green\"; "
      "hasSourceFile: true; hasFullFilePath: true; fullFilePath: \"/home/me/a\"; mediaUrls: [] "_s;
  // Two file names times two cards gives four loads, each with the same long knowledge-base name.
  for (const QString& fileName : {u"GPL-3.0.docx"_s, u"model.h"_s})
    for (const QString& card : {u"CompactSearchResultCard { x: 10; width: 276; attachmentText: \"\"; "_s,
                                u"SearchResultCard { x: 10; width: 600; "_s}) {
      SCOPED_TRACE((card + fileName).toStdString());
      const auto loaded = load(card + common + u"; sourceFileText: \""_s + fileName + u"\" }"_s);
      ASSERT_NE(loaded->window(), nullptr);
      drawFrame(loaded->window());
      // layoutFaults must report nothing for the drawn card.
      EXPECT_THAT(testing::layoutFaults(loaded->window()), IsEmpty());
    }
}

TEST_F(ChatQmlFilesTest, TheChatScreenStreamsAnAnswerWithItsReasoningAndOpensAHit) {
  testing::QtWarningCollector collector;
  {
    const ChatScreen screen = loadChatScreen();
    QQuickWindow* shown = screen.window;
    ChatViewModel* chat = screen.chat;
    ASSERT_NE(chat, nullptr);

    // A new chat: the greeting, both knowledge bases unticked, no hits.
    EXPECT_NE(findItem(shown, u"greeting"_s), nullptr);
    const QList<QQuickItem*> checks = findItems(shown, u"knowledgeBaseCheck"_s);
    ASSERT_EQ(checks.size(), 2);
    // The name's markup and "&" come back unchanged as the label's text.
    EXPECT_EQ(shownText(checks[0]), u"Cats & <b>Dogs</b>"_s);
    EXPECT_FALSE(checks[0]->property("checked").toBool());

    // Ticking a box and asking: the question, then the waiting indicator.
    QMetaObject::invokeMethod(checks[0], "toggle");
    QMetaObject::invokeMethod(checks[0], "toggled");
    EXPECT_EQ(chat->selectedKnowledgeBaseIds().size(), 1u);
    chat->setInputMessage(u"Why do <cats> sleep?"_s);
    chat->sendMessage();
    // waitForRequests blocks until the scripted answers have received this many requests; the
    // count is cumulative across the test.
    ASSERT_TRUE(m_services.answers().waitForRequests(1));
    // After an empty chunk the answer still has no text, so the waiting indicator is what must
    // appear.
    m_services.answers().chunk(QString());
    ASSERT_TRUE(waitFor([&] { return findItem(shown, u"loadingDots"_s) != nullptr; }));
    EXPECT_EQ(shownText(findItem(shown, u"userText"_s)), u"Why do <cats> sleep?"_s);
    // The question field is disabled while an answer is generated and enabled again once it ends.
    EXPECT_FALSE(findItem(shown, u"questionField"_s)->isEnabled());

    // The reasoning shows as its block while it streams, then the answer beside it, as plain text.
    m_services.answers().chunk(u"<think>They are"_s);
    ASSERT_TRUE(waitFor([&] { return findItem(shown, u"reasoningText"_s) != nullptr; }));
    EXPECT_EQ(shownText(findItem(shown, u"reasoningText"_s)), u"They are"_s);
    // A chunk updates the text it grows in place: the reasoning's item stays.
    const QPointer<QQuickItem> reasoning = findItem(shown, u"reasoningText"_s);
    m_services.answers().chunk(u" <b>predators</b>.</think>Cats sleep to save energy."_s);
    m_services.answers().finish();
    ASSERT_TRUE(waitFor([&] { return !chat->isGenerating(); }));
    ASSERT_TRUE(waitFor([&] { return findItem(shown, u"answerText"_s) != nullptr; }));
    EXPECT_EQ(shownText(findItem(shown, u"reasoningText"_s)), u"They are <b>predators</b>."_s);
    EXPECT_EQ(reasoning.data(), findItem(shown, u"reasoningText"_s));
    // The reasoning's "<b>" stays literal text because the item draws plain text.
    EXPECT_EQ(findItem(shown, u"reasoningText"_s)->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(shownText(findItem(shown, u"answerText"_s)), u"Cats sleep to save energy."_s);
    EXPECT_TRUE(findItem(shown, u"questionField"_s)->isEnabled());

    // The reasoning block folds its text away and back (its header's click flips `expanded`).
    QQuickItem* block = findItem(shown, u"reasoningBlock"_s);
    ASSERT_NE(block, nullptr);
    // Folding removes the reasoning's text item from the scene while the header stays.
    block->setProperty("expanded", false);
    EXPECT_EQ(findItem(shown, u"reasoningText"_s), nullptr);
    EXPECT_NE(findItem(shown, u"reasoningHeader"_s), nullptr);
    block->setProperty("expanded", true);
    EXPECT_NE(findItem(shown, u"reasoningText"_s), nullptr);

    // The hits of the question; a click on one opens its sheet, "Close" clears the selection.
    const QList<QQuickItem*> cards = findItems(shown, u"hitCard"_s);
    ASSERT_FALSE(cards.isEmpty());
    QMetaObject::invokeMethod(cards[0], "clicked");
    ASSERT_TRUE(chat->hasSelectedResult());
    ASSERT_TRUE(waitFor([&] { return findItem(shown, u"detailContent"_s) != nullptr; }));
    // The sheet shows the selected result's content unchanged, markup included.
    EXPECT_EQ(shownText(findItem(shown, u"detailContent"_s)),
              chat->selectedResult()[u"content"_s].toString());
    drawFrame(shown);
    QMetaObject::invokeMethod(findItem(shown, u"closeDetailButton"_s), "clicked");
    EXPECT_FALSE(chat->hasSelectedResult());

    // The alerts: a failed answer, then a model that is not there.
    const auto isOpen = [&](const char* alert) {
      return screen.host->find<QObject>(QString::fromUtf8(alert))->property("visible").toBool();
    };
    chat->setInputMessage(u"Again?"_s);
    chat->sendMessage();
    ASSERT_TRUE(m_services.answers().waitForRequests(2));
    // A failed answer sets the view model's error, which opens the error alert. Dismissing it
    // clears both the error and the alert.
    m_services.answers().fail(MLXError::inferenceError("out of memory"));
    ASSERT_TRUE(waitFor([&] { return isOpen("errorAlert"); }));
    drawFrame(shown);
    QMetaObject::invokeMethod(findItem(shown, u"dismissErrorButton"_s), "clicked");
    ASSERT_TRUE(waitFor([&] { return !chat->hasErrorMessage() && !isOpen("errorAlert"); }));
    // The model-missing alert follows the view model's flag alone; no request is needed.
    chat->setShowModelNotDownloadedAlert(true);
    ASSERT_TRUE(waitFor([&] { return isOpen("modelNotReadyAlert"); }));
    drawFrame(shown);
  }
  EXPECT_THAT(collector.warnings(), IsEmpty());
}

// While an answer is written, each paragraph is a text of its own; once it is finished, its
// passage is one text, so that its paragraphs can be selected and copied together.
TEST_F(ChatQmlFilesTest, AFinishedPassageSelectsAsOne) {
  testing::QtWarningCollector collector;
  {
    const ChatScreen screen = loadChatScreen();
    QQuickWindow* shown = screen.window;
    ChatViewModel* chat = screen.chat;
    ASSERT_NE(chat, nullptr);

    chat->setInputMessage(u"Tell me about cats"_s);
    chat->sendMessage();
    ASSERT_TRUE(m_services.answers().waitForRequests(1));
    QString answer;
    // 40 paragraphs plus "The end." make 41 paragraphs separated by blank lines; while streaming,
    // each becomes its own answerText item.
    for (int paragraph = 1; paragraph <= 40; ++paragraph)
      answer +=
          u"Paragraph %1 about cats, long enough to wrap across the bubble's width at least once.\n\n"_s.arg(
              paragraph);
    answer += u"The end."_s;
    m_services.answers().chunk(answer);
    ASSERT_TRUE(waitFor([&] { return findItems(shown, u"answerText"_s).size() == 41; }));
    m_services.answers().finish();
    ASSERT_TRUE(waitFor([&] { return !chat->isGenerating(); }));
    // Once finished, the paragraphs merge into a single item whose text is the whole answer, blank
    // lines included.
    ASSERT_TRUE(waitFor([&] { return findItems(shown, u"answerText"_s).size() == 1; }));

    QQuickItem* passage = findItem(shown, u"answerText"_s);
    EXPECT_EQ(shownText(passage), answer);
    EXPECT_TRUE(passage->property("selectByMouse").toBool());
    // Selecting all of that one item yields the whole answer, which 41 separate texts could not.
    QMetaObject::invokeMethod(passage, "selectAll");
    EXPECT_EQ(passage->property("selectedText").toString(), answer);

    // The long answer did not fit: the list followed it to its end.
    QObject* list = screen.host->find<QObject>(u"messageList"_s);
    ASSERT_NE(list, nullptr);
    // atYEnd shows that the message list ended scrolled to its bottom.
    ASSERT_TRUE(waitFor([&] { return list->property("atYEnd").toBool(); }));
    drawFrame(shown);
  }
  EXPECT_THAT(collector.warnings(), IsEmpty());
}

// An answer streamed a line at a time: after every chunk its first line stands at the top of
// its bubble (no blank space above it) and the list has followed the answer to its end, by an
// eased scroll rather than a jump.
TEST_F(ChatQmlFilesTest, AStreamedAnswerStartsAtTheTopOfItsBubbleAndTheListFollowsIt) {
  testing::QtWarningCollector collector;
  {
    const ChatScreen screen = loadChatScreen();
    QQuickWindow* shown = screen.window;
    ChatViewModel* chat = screen.chat;
    ASSERT_NE(chat, nullptr);
    auto* list = screen.host->find<QQuickItem>(u"messageList"_s);
    ASSERT_NE(list, nullptr);
    QObject* easing = screen.host->find<QObject>(u"scrollToEndAnimation"_s);
    ASSERT_NE(easing, nullptr);
    // The spy counts each start of the eased scroll animation, so a jump to the end would leave
    // the count at zero.
    QSignalSpy easedScrolls(easing, SIGNAL(started()));

    chat->setInputMessage(u"Where did the cat sit?"_s);
    chat->sendMessage();
    ASSERT_TRUE(m_services.answers().waitForRequests(1));
    // 60 one-line chunks make the answer taller than the list, so scrolling must happen.
    for (int line = 1; line <= 60; ++line) {
      SCOPED_TRACE(line);
      m_services.answers().chunk(u"cat %1\n"_s.arg(line));
      ASSERT_TRUE(waitFor([&] {
        const QList<QQuickItem*> texts = findItems(shown, u"answerText"_s);
        // The wait ends only once the newest line is shown at the end of the last answer text, so
        // the measurements below see the current chunk.
        return !texts.isEmpty() && shownText(texts.constLast()).endsWith(u"cat %1\n"_s.arg(line));
      }));
      drawFrame(shown);
      const QList<QQuickItem*> bubbles = findItems(shown, u"messageBubble"_s);
      // The two bubbles are the question and the answer; the answer is the second one.
      ASSERT_EQ(bubbles.size(), 2);
      QQuickItem* first = findItems(bubbles[1], u"answerText"_s).constFirst();
      // Maps the first answer text's origin into the bubble, so this is the distance from the
      // bubble's top to the answer's first line.
      const qreal lead = first->mapToItem(bubbles[1], QPointF(0, 0)).y();
      EXPECT_LE(lead, 12 + 1) << "blank space above the answer's first line";
      ASSERT_TRUE(waitFor([&] { return list->property("atYEnd").toBool(); }));
    }
    // The answer outgrew the list: it was scrolled, each time by the eased scroll.
    EXPECT_GT(easedScrolls.count(), 0);
    m_services.answers().finish();
    ASSERT_TRUE(waitFor([&] { return !chat->isGenerating(); }));
    // After the finish merges the texts, the list must still end at the bottom.
    ASSERT_TRUE(waitFor([&] { return list->property("atYEnd").toBool(); }));
  }
  EXPECT_THAT(collector.warnings(), IsEmpty());
}

TEST_F(ChatQmlFilesTest, TheSearchScreenShowsEachContentState) {
  testing::QtWarningCollector collector;
  {
    const auto loaded = load(hosts().at(u"SearchView.qml"_s));
    QQuickWindow* shown = loaded->window();
    ASSERT_NE(shown, nullptr);
    auto* search = loaded->find<QObject>(u"screen"_s)->property("search").value<SearchViewModel*>();
    ASSERT_NE(search, nullptr);
    const auto showing = [&](const char* view) {
      return findItem(shown, QString::fromUtf8(view)) != nullptr;
    };

    // With no query, the empty view shows.
    EXPECT_TRUE(showing("emptyView"));
    search->setSearchQuery(u"cats"_s);
    // A query that has not been searched yet shows the no-results view.
    EXPECT_TRUE(waitFor([&] { return showing("noResultsView"); }));
    // No knowledge base is selected, so the search fails at once with the error checked below,
    // shown both in the view and as an alert.
    search->performSearch();
    EXPECT_TRUE(waitFor([&] {
      return showing("errorView") &&
             loaded->find<QObject>(u"searchErrorAlert"_s)->property("visible").toBool();
    }));
    EXPECT_EQ(search->searchError(), u"Please select at least one knowledge base"_s);
    // Retry clears the error.
    QMetaObject::invokeMethod(findItem(shown, u"retryButton"_s), "clicked");
    EXPECT_FALSE(search->hasSearchError());

    QList<QQuickItem*> chips = findItems(shown, u"knowledgeBaseChip"_s);
    ASSERT_EQ(chips.size(), 2);
    // This ticks the second knowledge base, "Birds", which the detail below names as the hit's
    // source.
    QMetaObject::invokeMethod(chips[1], "toggled");
    EXPECT_EQ(search->selectedKnowledgeBaseIds().size(), 1u);
    search->performSearch();
    ASSERT_TRUE(waitFor([&] { return showing("searchResultsList"); }));
    // The two scripted hits give the count, and the first one's 0.82 is shown as "82%".
    EXPECT_EQ(shownText(findItem(shown, u"resultCount"_s)), u"2 results found"_s);
    const QList<QQuickItem*> cards = findItems(shown, u"searchResultCard"_s);
    ASSERT_EQ(cards.size(), 2);
    EXPECT_EQ(cards[0]->property("similarityText").toString(), u"82%"_s);
    // The second card's click opens its detail with the metadata grid.
    QMetaObject::invokeMethod(cards[1], "clicked");
    ASSERT_TRUE(waitFor([&] { return showing("metadataGrid"); }));
    const QList<QQuickItem*> values = findItems(shown, u"metadataValue"_s);
    ASSERT_EQ(values.size(), 4);  // no source file: no "Source File:" row
    EXPECT_EQ(shownText(values[2]), u"Birds"_s);
    drawFrame(shown);
    QMetaObject::invokeMethod(findItem(shown, u"closeDetailButton"_s), "clicked");
    EXPECT_FALSE(search->hasSelectedResult());
  }
  EXPECT_THAT(collector.warnings(), IsEmpty());
}

}  // namespace
}  // namespace mindloom
