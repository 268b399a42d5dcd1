// How a message's text is split into passages and reasoning blocks, the waiting indicator, and
// how a streamed answer reaches the list the chat screen draws.
#include "chat/MessagePresentation.h"

#include <gmock/gmock.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "chat/ChatMessageListModel.h"
#include "chat/MessageSegmentListModel.h"

namespace mindloom {

// This PrintTo is declared in the mindloom namespace, so gtest finds it by argument lookup.
// Failure messages then show think("...") or text("...") instead of raw bytes.
void PrintTo(const MessageSegment& segment, std::ostream* out) {
  *out << (segment.isThink ? "think" : "text") << "(\"" << segment.content << "\")";
}

namespace {

using namespace Qt::Literals::StringLiterals;
using platform::Uuid;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Shorthands for the expected segments: a passage and a reasoning block.
MessageSegment text(std::string content) { return {std::move(content), false}; }
MessageSegment think(std::string content) { return {std::move(content), true}; }

TEST(MessagePresentationTest, SplitsReasoningBlocksFromPassages) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<MessageSegment> segments;
  };
  // The rules these cases fix: a closed block's text is trimmed, and the passages around it keep
  // their spaces. An open block's final line break (LF, CR LF or U+2029) becomes a passage of its
  // own, and only the last break goes there. A closing tag with no block after it is dropped,
  // unless dropping it would leave no segment. Tags are matched case-sensitively, and empty text
  // gives no segment.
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
    // parseSegments must give exactly the case's segments, in order.
    EXPECT_THAT(parseSegments(c.text), ElementsAreArray(c.segments));
  }
}

TEST(MessagePresentationTest, CutsPassagesAtBlankLinesSoThatThePiecesDrawAsTheTextDid) {
  // paragraphs takes one "\n" at each blank line, so "a\n\n\nb" gives "a\n" and "\nb". Empty text
  // still gives one empty piece.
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
    // Every case has at least one piece, so front() is always valid.
    std::string joined = pieces.front();
    for (std::size_t piece = 1; piece < pieces.size(); ++piece) joined += "\n" + pieces[piece];
    EXPECT_EQ(joined, text);  // the pieces joined by "\n" give the text back
  }
}

// Starting from 0, four ticks show one, two, three, then one dot again: nextDotCount wraps after
// three.
TEST(MessagePresentationTest, TheIndicatorCyclesThroughOneTwoAndThreeStops) {
  int dotCount = 0;
  std::vector<QString> shown;
  for (int tick = 0; tick < 4; ++tick) {
    shown.push_back(loadingDotsText(dotCount));
    dotCount = nextDotCount(dotCount);
  }
  EXPECT_THAT(shown, ElementsAre(u"Processing."_s, u"Processing.."_s, u"Processing..."_s, u"Processing."_s));
}

// What a segment list shows: each row's segment and its paragraphs.
struct ShownSegment {
  // One row as a view sees it: the segment read from its roles, and the texts of its paragraph
  // list.
  MessageSegment segment;
  std::vector<std::string> paragraphs;
  // The defaulted equality lets ElementsAreArray compare rows field by field.
  friend bool operator==(const ShownSegment&, const ShownSegment&) = default;
};
// Each paragraph is printed in brackets after the segment, so that split differences show in
// failure output.
void PrintTo(const ShownSegment& shown, std::ostream* out) {
  PrintTo(shown.segment, out);
  for (const std::string& paragraph : shown.paragraphs) *out << " [" << paragraph << "]";
}

// Reads the model only through its roles, as the chat screen would. A row without a paragraph list
// gives no paragraphs because of the null check.
std::vector<ShownSegment> shown(const MessageSegmentListModel& model) {
  std::vector<ShownSegment> rows;
  for (int row = 0; row < model.rowCount(); ++row) {
    const QModelIndex index = model.index(row);
    auto* pieces = index.data(MessageSegmentListModel::ParagraphsRole).value<MessageParagraphListModel*>();
    std::vector<std::string> texts;
    for (int piece = 0; pieces && piece < pieces->rowCount(); ++piece)
      texts.push_back(
          pieces->index(piece).data(MessageParagraphListModel::ParagraphTextRole).toString().toStdString());
    rows.push_back({{index.data(MessageSegmentListModel::ContentRole).toString().toStdString(),
                     index.data(MessageSegmentListModel::IsThinkRole).toBool()},
                    std::move(texts)});
  }
  return rows;
}

// The rows the model should show, built from the pure functions parseSegments and paragraphs. The
// tests compare a model against this.
std::vector<ShownSegment> expectedRows(std::string_view text) {
  std::vector<ShownSegment> rows;
  for (MessageSegment& segment : parseSegments(text)) {
    std::vector<std::string> pieces = paragraphs(segment.content);
    rows.push_back({std::move(segment), std::move(pieces)});
  }
  return rows;
}

// The changes a model and the paragraph lists of its rows report, in order, as text.
class ChangeLog {
 public:
  // Watches the model, plus the paragraph lists of the rows it has at construction. Rows inserted
  // later are not watched. Paragraph entries are named by row and then piece, as in "paragraph 0.1
  // changed".
  explicit ChangeLog(MessageSegmentListModel& model) {
    watch(model, "segment ");
    QObject::connect(&model, &MessageSegmentListModel::countChanged,
                     [this, &model] { m_entries.push_back("count " + std::to_string(model.count())); });
    // The paragraph list is dereferenced without a check, so every row present at construction
    // must have one.
    for (int row = 0; row < model.rowCount(); ++row)
      watch(
          *model.index(row).data(MessageSegmentListModel::ParagraphsRole).value<MessageParagraphListModel*>(),
          "paragraph " + std::to_string(row) + ".");
  }
  const std::vector<std::string>& entries() const { return m_entries; }

 private:
  // The Fatal tester aborts on any signal sequence that breaks the item model rules. The
  // dataChanged entry records only the first changed row.
  void watch(QAbstractItemModel& model, const std::string& name) {
    m_testers.push_back(std::make_unique<QAbstractItemModelTester>(
        &model, QAbstractItemModelTester::FailureReportingMode::Fatal));
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [this, name](const QModelIndex& first) {
      m_entries.push_back(name + std::to_string(first.row()) + " changed");
    });
    QObject::connect(
        &model, &QAbstractItemModel::rowsInserted, [this, name](const QModelIndex&, int first, int last) {
          m_entries.push_back(name + std::to_string(first) + "-" + std::to_string(last) + " inserted");
        });
    QObject::connect(
        &model, &QAbstractItemModel::rowsRemoved, [this, name](const QModelIndex&, int first, int last) {
          m_entries.push_back(name + std::to_string(first) + "-" + std::to_string(last) + " removed");
        });
    QObject::connect(&model, &QAbstractItemModel::modelReset,
                     [this, name] { m_entries.push_back(name + " reset"); });
  }
  // The entries keep signal order, so the tests also check the sequence of changes.
  std::vector<std::string> m_entries;
  // The testers stay alive as long as the log, so every change is checked while it is being
  // recorded.
  std::vector<std::unique_ptr<QAbstractItemModelTester>> m_testers;
};

TEST(MessagePresentationTest, ANewTextChangesOnlyTheSegmentsAndParagraphsThatDiffer) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::vector<std::string> changes;
  };
  // From "Cats" to "Cats\n\n", paragraphs turns "Cats" into "Cats\n" and adds an empty piece: one
  // change, then one insertion. From "<thi" to "<think>", the same row turns from a passage into
  // an empty block, with no removal or reinsertion.
  const Case cases[] = {
      {"a chunk grows the last paragraph, not the first",
       "Cats\n\nnap",
       "Cats\n\nnap all day",
       {"paragraph 0.1 changed", "segment 0 changed"}},
      {"a blank line starts a paragraph",
       "Cats",
       "Cats\n\n",
       {"paragraph 0.0 changed", "paragraph 0.1-1 inserted", "segment 0 changed"}},
      {"a closing tag adds the answer after the unchanged reasoning",
       "<think>Cats",
       "<think>Cats</think>Nap",
       {"segment 1-1 inserted", "count 2"}},
      {"an opening tag turns the passage into a reasoning block",
       "<thi",
       "<think>",
       {"paragraph 0.0 changed", "segment 0 changed"}},
      {"the same text changes nothing", "<think>a</think>b", "<think>a</think>b", {}},
      {"an emptied text leaves no segment, so the indicator shows again",
       "<think>a</think>b",
       "",
       {"segment 0-1 removed", "count 0"}},
      {"a first chunk after the wait", "", "Cats", {"segment 0-0 inserted", "count 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSegmentListModel model;
    model.setText(c.before);
    // The log starts after the first setText, so only the changes made by the second one are
    // recorded.
    ChangeLog log(model);
    model.setText(c.after);
    EXPECT_THAT(log.entries(), ElementsAreArray(c.changes));
    EXPECT_THAT(shown(model), ElementsAreArray(expectedRows(c.after)));
    // count() is what the view binds to and must always equal rowCount().
    EXPECT_EQ(model.count(), model.rowCount());
  }
}

// The headers of the model's rows, in order.
std::vector<QString> headersOf(const MessageSegmentListModel& model) {
  // The header of each row, in order, to compare a streamed model with one built from the whole
  // text.
  std::vector<QString> headers;
  for (int row = 0; row < model.rowCount(); ++row)
    headers.push_back(model.index(row).data(MessageSegmentListModel::HeaderTextRole).toString());
  return headers;
}

TEST(MessagePresentationTest, AStreamedTextShowsAtEveryChunkAsTheWholeTextWould) {
  const std::string texts[] = {
      "<think>Cats nap\n\nall day.</think>They sleep.\n\nAll day.\n\n\nEnd",
      "a</think>b<think>c</think>d</think>e",
      "</think>x</think>",
      "<think>still writing\nmore\r\n",
      "x<think></think>y<think>  spaced  </think>\n\n",
      "<think>\n\n5 > 3\n\n</think>\n\nSo 5 > 3 <b>holds</b>.\n\nYes",
      "<thi<think>nested <think> open</think>tail",
  };
  for (const std::string& text : texts) {
    // Odd chunk sizes split tags across appends, for example "<thi" followed by "nk>", and split
    // CR LF pairs.
    for (const std::size_t chunkSize : {1, 2, 3, 7}) {
      SCOPED_TRACE(text + " in chunks of " + std::to_string(chunkSize));
      MessageSegmentListModel streamed;
      QAbstractItemModelTester tester(&streamed, QAbstractItemModelTester::FailureReportingMode::Fatal);
      // Both models are generating, so a block still open at the end of the prefix gets the same
      // header in each.
      streamed.setGenerating(true);
      streamed.setText("");
      // The last chunk may be shorter than chunkSize. end reaches text.size() exactly.
      for (std::size_t end = 0; end < text.size();) {
        const std::size_t start = end;
        end = std::min(text.size(), end + chunkSize);
        streamed.appendText(std::string_view(text).substr(start, end - start));
        const std::string_view prefix = std::string_view(text).substr(0, end);
        ASSERT_THAT(shown(streamed), ElementsAreArray(expectedRows(prefix))) << "after " << end << " bytes";
        // A fresh model given the prefix at once is the reference for the headers, which
        // expectedRows does not cover.
        MessageSegmentListModel whole;
        whole.setGenerating(true);
        whole.setText(prefix);
        ASSERT_EQ(headersOf(streamed), headersOf(whole)) << "after " << end << " bytes";
        ASSERT_EQ(streamed.count(), streamed.rowCount());
      }
    }
  }
}

TEST(MessagePresentationTest, AnAppendedChunkChangesOnlyWhatItAdds) {
  struct Case {
    const char* name;
    std::string before;
    std::string chunk;
    std::vector<std::string> changes;
  };
  // Appending must report the same minimal changes as setText. "Cats\n" followed by "\nnap" forms
  // a blank line across two chunks, which splits paragraph 0 and inserts paragraph 1.
  const Case cases[] = {
      {"a chunk grows the last paragraph",
       "Cats\n\nnap",
       " all day",
       {"paragraph 0.1 changed", "segment 0 changed"}},
      {"a blank line split over two chunks starts a paragraph",
       "Cats\n",
       "\nnap",
       {"paragraph 0.0 changed", "paragraph 0.1-1 inserted", "segment 0 changed"}},
      {"the passage after a closed block grows alone",
       "<think>Cats\n\nnap</think>They",
       " sleep",
       {"paragraph 1.0 changed", "segment 1 changed"}},
      {"a closing tag adds the answer after the unchanged reasoning",
       "<think>Cats",
       "</think>Nap",
       {"segment 1-1 inserted", "count 2"}},
      {"a chunk that completes an opening tag turns the passage into a block",
       "<thi",
       "nk>",
       {"paragraph 0.0 changed", "segment 0 changed"}},
      {"an empty chunk changes nothing", "Cats", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSegmentListModel model;
    model.setText(c.before);
    ChangeLog log(model);
    model.appendText(c.chunk);
    EXPECT_THAT(log.entries(), ElementsAreArray(c.changes));
    EXPECT_THAT(shown(model), ElementsAreArray(expectedRows(c.before + c.chunk)));
  }

  // The conversation's list adds the chunk to its message and reports that row alone.
  ChatMessageListModel conversation;
  QAbstractItemModelTester tester(&conversation, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const Uuid question = Uuid::random(), answer = Uuid::random();
  conversation.append({question, LLMChatMessage::MessageRole::User, "Why?"});
  conversation.append({answer, LLMChatMessage::MessageRole::Assistant, "Because"});
  QSignalSpy changed(&conversation, &QAbstractItemModel::dataChanged);
  // appendContent returns true for a known id.
  ASSERT_TRUE(conversation.appendContent(answer, " cats nap."));
  // For an unknown id, it returns false and emits nothing, so only the first append's signal is
  // counted.
  EXPECT_FALSE(conversation.appendContent(Uuid::random(), "lost"));
  ASSERT_EQ(changed.size(), 1);
  // Only row 1, the answer, is reported. The question's row stays unchanged.
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
  EXPECT_EQ(conversation.messages()[1].content, "Because cats nap.");
  EXPECT_EQ(conversation.messages()[0].content, "Why?");
}

// "Thinking..." stayed as a reasoning block's header once the block had closed and after the
// answer had ended.
TEST(MessagePresentationTest, AReasoningHeaderSaysThinkingOnlyWhileTheModelWritesTheBlock) {
  const QString thinking = u"Thinking..."_s;
  const QString reasoning = u"Reasoning"_s;
  struct Case {
    const char* name;
    std::string text;
    bool generating;
    std::vector<QString> headers;  // per row; empty for a passage
  };
  // "Thinking..." appears only on a last row that is an open block while generating. Every other
  // block shows "Reasoning", and passages show an empty header. An open block's final line break
  // becomes a passage row with no header.
  const Case cases[] = {
      {"a block being written", "<think>Cats nap", true, {thinking}},
      {"a block being written, up to a line break", "<think>Cats nap\n", true, {thinking, QString()}},
      {"a block left open by an answer that has ended", "<think>Cats nap", false, {reasoning}},
      {"a closed block while the answer streams",
       "<think>Cats nap</think>They",
       true,
       {reasoning, QString()}},
      {"a closed block after the end", "<think>Cats nap</think>They", false, {reasoning, QString()}},
      {"only the last of two blocks is being written",
       "<think>a</think>b<think>c",
       true,
       {reasoning, QString(), thinking}},
      {"a passage alone", "Cats nap", true, {QString()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSegmentListModel model;
    model.setGenerating(c.generating);
    model.setText(c.text);
    std::vector<QString> headers;
    for (int row = 0; row < model.rowCount(); ++row)
      headers.push_back(model.index(row).data(MessageSegmentListModel::HeaderTextRole).toString());
    EXPECT_THAT(headers, ElementsAreArray(c.headers));
  }

  // The end of the answer turns the open block's header, and only that row changes.
  ChatMessageListModel conversation;
  QAbstractItemModelTester tester(&conversation, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const Uuid answer = Uuid::random();
  // The generating state is set by id before the message exists. It still applies to the row
  // appended after it, as the "Thinking..." check below shows.
  conversation.setGenerating(answer, true);
  conversation.append({answer, LLMChatMessage::MessageRole::Assistant, ""});
  ASSERT_TRUE(conversation.replaceContent(answer, u"<think>Cats nap"_s));
  auto* segments =
      conversation.index(0).data(ChatMessageListModel::SegmentsRole).value<MessageSegmentListModel*>();
  ASSERT_NE(segments, nullptr);
  EXPECT_EQ(segments->index(0).data(MessageSegmentListModel::HeaderTextRole).toString(), thinking);
  // The spy is attached to the answer's segment list, not the conversation, so the header change
  // is observed where the screen reads it.
  QSignalSpy changed(segments, &QAbstractItemModel::dataChanged);
  conversation.setGenerating(answer, false);
  EXPECT_EQ(segments->index(0).data(MessageSegmentListModel::HeaderTextRole).toString(), reasoning);
  ASSERT_EQ(changed.size(), 1);
  // The third argument of dataChanged is the roles list. Only the header role changed, not the
  // content.
  EXPECT_EQ(changed[0][2].value<QList<int>>(), QList<int>{MessageSegmentListModel::HeaderTextRole});
}

TEST(MessagePresentationTest, AStreamedChunkChangesOnlyItsOwnRow) {
  ChatMessageListModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  std::vector<LLMChatMessage> conversation;
  for (int turn = 0; turn < 5; ++turn) {
    conversation.push_back({Uuid::random(), LLMChatMessage::MessageRole::User, "question"});
    conversation.push_back(
        {Uuid::random(), LLMChatMessage::MessageRole::Assistant, "<think>a</think>answer"});
  }
  const Uuid answer = Uuid::random();
  conversation.push_back({answer, LLMChatMessage::MessageRole::Assistant, ""});
  // Five question and answer pairs, then an empty answer at row 10, loaded by one reset before the
  // spies are attached.
  model.reset(conversation);
  const auto segmentsOf = [&](int row) {
    return model.index(row).data(ChatMessageListModel::SegmentsRole).value<MessageSegmentListModel*>();
  };
  ASSERT_NE(segmentsOf(9), nullptr);
  EXPECT_THAT(shown(*segmentsOf(9)), ElementsAreArray(expectedRows("<think>a</think>answer")));
  MessageSegmentListModel* streamed = segmentsOf(10);
  ASSERT_NE(streamed, nullptr);
  // An empty answer has no segments yet, so the waiting indicator is what the screen shows.
  EXPECT_EQ(streamed->count(), 0);

  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  // A log on the previous answer's segments proves that streaming into row 10 leaves row 9
  // untouched.
  ChangeLog earlier(*segmentsOf(9));
  ASSERT_TRUE(model.replaceContent(answer, u"<think>Cats"_s));
  EXPECT_THAT(shown(*streamed), ElementsAreArray(expectedRows("<think>Cats")));
  ASSERT_TRUE(model.replaceContent(answer, u"<think>Cats nap.</think>They sleep.\n\nAll day."_s));
  // An unknown id returns false without a signal, so exactly two dataChanged signals are expected,
  // one per replace.
  EXPECT_FALSE(model.replaceContent(Uuid::random(), u"lost"_s));

  ASSERT_EQ(changed.size(), 2);
  for (const QList<QVariant>& signal : changed) {
    EXPECT_EQ(signal[0].toModelIndex().row(), 10);
    EXPECT_EQ(signal[1].toModelIndex().row(), 10);
    EXPECT_TRUE(signal[2].value<QList<int>>().contains(ChatMessageListModel::ContentRole));
    // An answer's bubble draws its segments; the whole text is not handed to it again.
    EXPECT_FALSE(signal[2].value<QList<int>>().contains(ChatMessageListModel::UserTextRole));
  }
  // Streaming never resets the conversation or inserts rows into it. Only row 10's data changes.
  EXPECT_THAT(reset, IsEmpty());
  EXPECT_THAT(inserted, IsEmpty());
  EXPECT_THAT(earlier.entries(), IsEmpty());

  // The bubble keeps reading the same segments, which show the text as it is now.
  EXPECT_EQ(segmentsOf(10), streamed);
  EXPECT_EQ(model.index(10).data(ChatMessageListModel::ContentRole).toString(),
            u"<think>Cats nap.</think>They sleep.\n\nAll day."_s);
  EXPECT_THAT(shown(*streamed),
              ElementsAre(ShownSegment{think("Cats nap."), {"Cats nap."}},
                          ShownSegment{text("They sleep.\n\nAll day."), {"They sleep.\n", "All day."}}));

  // A question is drawn whole, from its own role.
  EXPECT_EQ(model.index(10).data(ChatMessageListModel::UserTextRole).toString(), QString());
  EXPECT_EQ(model.index(0).data(ChatMessageListModel::UserTextRole).toString(), u"question"_s);
  // Replacing a question's content reports UserTextRole, because that is the role a question's
  // bubble draws.
  ASSERT_TRUE(model.replaceContent(conversation[0].id, u"<think>edited"_s));
  EXPECT_TRUE(changed.last()[2].value<QList<int>>().contains(ChatMessageListModel::UserTextRole));
  EXPECT_EQ(model.index(0).data(ChatMessageListModel::UserTextRole).toString(), u"<think>edited"_s);
}

}  // namespace
}  // namespace mindloom
