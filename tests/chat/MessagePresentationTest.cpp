// How a message's text is split into passages and reasoning blocks, the waiting indicator, and
// how a streamed answer reaches the list the chat screen draws.
#include "chat/MessagePresentation.h"

#include <gmock/gmock.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "chat/ChatMessageListModel.h"

namespace mindloom {

void PrintTo(const MessageSegment& segment, std::ostream* out) {
  *out << (segment.isThink ? "think" : "text") << "(\"" << segment.content << "\")";
}

namespace {

using namespace Qt::Literals::StringLiterals;
using platform::Uuid;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

MessageSegment text(std::string content) { return {std::move(content), false}; }
MessageSegment think(std::string content) { return {std::move(content), true}; }

TEST(MessagePresentationTest, SplitsReasoningBlocksFromPassages) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<MessageSegment> segments;
  };
  const Case cases[] = {
      {"no tag: the whole text", "Cats sleep.\n\nA lot.", {text("Cats sleep.\n\nA lot.")}},
      {"closed block between passages: the passages keep their blanks",
       "Before <think> weigh it </think> after",
       {text("Before "), think("weigh it"), text(" after")}},
      {"block trimmed of line breaks; the answer keeps its own",
       "<think>\n  Let me see.\n \n</think>\n\nCats sleep.",
       {think("Let me see."), text("\n\nCats sleep.")}},
      {"unterminated block while the model still reasons",
       "<think>Let me see. Cats",
       {think("Let me see. Cats")}},
      {"unterminated block ending in a line break keeps the break apart",
       "<think>Let me see.\n",
       {think("Let me see."), text("\n")}},
      {"unterminated block ending in CR LF", "<think>Hm\r\n", {think("Hm"), text("\r\n")}},
      {"unterminated block ending in a paragraph separator",
       "<think>Hm\u2029",
       {think("Hm"), text("\u2029")}},
      {"two line breaks at the end: only the last one stays apart",
       "<think>Hm\n\n",
       {think("Hm"), text("\n")}},
      {"empty block still shows its header", "<think></think>Cats.", {think(""), text("Cats.")}},
      {"stray closing tag after the answer is dropped", "Cats sleep.</think>", {text("Cats sleep.")}},
      {"closing tag alone stays, so the row is never empty", "</think>", {text("</think>")}},
      {"closing tag before a later block stays in its passage",
       "a</think>b<think>c</think>d</think>e",
       {text("a</think>b"), think("c"), text("de")}},
      {"two blocks, the second open",
       "<think>one</think>mid<think>two",
       {think("one"), text("mid"), think("two")}},
      {"identical passages are both kept",
       "x<think></think>x<think></think>",
       {text("x"), think(""), text("x"), think("")}},
      {"a closing tag inside the block text ends it first",
       "<think>a</think></think>b",
       {think("a"), text("b")}},
      {"blank passage before a block counts", "  <think>a</think>", {text("  "), think("a")}},
      {"tags are case-sensitive", "<THINK>a</THINK>", {text("<THINK>a</THINK>")}},
      {"the empty text has no segment", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parseSegments(c.text), ElementsAreArray(c.segments));
  }
}

TEST(MessagePresentationTest, CutsPassagesAtBlankLinesSoThatThePiecesDrawAsTheTextDid) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {""}},
      {"one line", {"one line"}},
      {"a\nb", {"a\nb"}},
      {"a\n\nb", {"a\n", "b"}},
      {"a\n\n\nb", {"a\n", "\nb"}},
      {"a\n\n\n\nb", {"a\n", "\n", "b"}},
      {"a\n\n", {"a\n", ""}},
      {"\n\nb", {"\n", "b"}},
  };
  for (const auto& [text, pieces] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(paragraphs(text), pieces);
    std::string joined = pieces.front();
    for (std::size_t piece = 1; piece < pieces.size(); ++piece) joined += "\n" + pieces[piece];
    EXPECT_EQ(joined, text);  // the pieces joined by "\n" give the text back
  }
}

TEST(MessagePresentationTest, TheIndicatorCyclesThroughOneTwoAndThreeStops) {
  int dotCount = 0;
  std::vector<QString> shown;
  for (int tick = 0; tick < 4; ++tick) {
    shown.push_back(loadingDotsText(dotCount));
    dotCount = nextDotCount(dotCount);
  }
  EXPECT_THAT(shown, ElementsAre(u"Processing."_s, u"Processing.."_s, u"Processing..."_s, u"Processing."_s));
}

TEST(MessagePresentationTest, AStreamedChunkChangesOnlyItsOwnRow) {
  ChatMessageListModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  std::vector<LLMChatMessage> conversation;
  for (int turn = 0; turn < 5; ++turn) {
    conversation.push_back({Uuid::random(), LLMChatMessage::MessageRole::User, "question"});
    conversation.push_back({Uuid::random(), LLMChatMessage::MessageRole::Assistant, "answer"});
  }
  const Uuid answer = Uuid::random();
  conversation.push_back({answer, LLMChatMessage::MessageRole::Assistant, ""});
  model.reset(conversation);

  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  ASSERT_TRUE(model.replaceContent(answer, u"<think>Cats"_s));
  const QVariantList open = model.data(model.index(10), ChatMessageListModel::SegmentsRole).toList();
  ASSERT_EQ(open.size(), 1);
  EXPECT_EQ(open[0].toMap()[u"content"_s].toString(), u"Cats"_s);
  ASSERT_TRUE(model.replaceContent(answer, u"<think>Cats nap.</think>They sleep.\n\nAll day."_s));
  EXPECT_FALSE(model.replaceContent(Uuid::random(), u"lost"_s));

  ASSERT_EQ(changed.size(), 2);
  for (const QList<QVariant>& signal : changed) {
    EXPECT_EQ(signal[0].toModelIndex().row(), 10);
    EXPECT_EQ(signal[1].toModelIndex().row(), 10);
    EXPECT_TRUE(signal[2].value<QList<int>>().contains(ChatMessageListModel::SegmentsRole));
  }
  EXPECT_THAT(reset, IsEmpty());
  EXPECT_THAT(inserted, IsEmpty());

  // The bubble reads the pieces of the text as it is now.
  const QVariantList segments = model.data(model.index(10), ChatMessageListModel::SegmentsRole).toList();
  ASSERT_EQ(segments.size(), 2);
  EXPECT_EQ(segments[0].toMap()[u"content"_s].toString(), u"Cats nap."_s);
  EXPECT_TRUE(segments[0].toMap()[u"isThink"_s].toBool());
  EXPECT_EQ(segments[1].toMap()[u"content"_s].toString(), u"They sleep.\n\nAll day."_s);
  EXPECT_FALSE(segments[1].toMap()[u"isThink"_s].toBool());
  EXPECT_EQ(segments[1].toMap()[u"paragraphs"_s].toStringList(),
            QStringList({u"They sleep.\n"_s, u"All day."_s}));
}

}  // namespace
}  // namespace mindloom
