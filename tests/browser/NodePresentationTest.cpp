/*
 * Tests the browser's free presentation functions: type symbols, tints and labels, source file
 * names from paths, length cuts counted in whole characters, pixel fitting with an ellipsis, row
 * previews with white space collapsed, metadata key order, relationship rows and weight badges.
 * Two local helpers lay text out with QTextLayout, wrapping at word boundaries or anywhere, to
 * count or read the wrapped lines the functions under test must respect.
 */
#include "browser/NodePresentation.h"

#include <gmock/gmock.h>

#include <QFont>
#include <QTextLayout>
#include <cmath>

#include "tests/browser/BrowserTestSupport.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using testing::edge;
using ::testing::ElementsAre;
using testing::node;
using ::testing::Pair;

TEST(NodePresentationTest, ShowsEachKindWithItsSymbolTintAndLabel) {
  struct Case {
    const char* name;
    GraphNode node;
    const char* symbol;
    const char* tint;
    const char* tag;
    const char* label;
  };
  // The tag is the bare kind; the label appends entityType in parentheses only when that value is
  // non-empty.
  const Case cases[] = {
      {"document", node("report.pdf"), "doc.text.fill", "green", "Document", "Document"},
      {"entity with a kind", node("Ada", NodeType::Entity, {}, {{"entityType", "person"}}), "cube.fill",
       "orange", "Entity", "Entity (person)"},
      {"entity with an empty kind", node("Ada", NodeType::Entity, {}, {{"entityType", ""}}), "cube.fill",
       "orange", "Entity", "Entity"},
      {"entity without a kind", node("Ada", NodeType::Entity), "cube.fill", "orange", "Entity", "Entity"},
      {"chunk", node("part 1", NodeType::Chunk), "text.quote", "gray", "Chunk", "Chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The symbol, tint and tag depend only on the type, so every entity case shares them.
    const NodeTypePresentation presentation = nodeTypePresentation(c.node.type);
    EXPECT_EQ(presentation.symbol, c.symbol);
    EXPECT_EQ(presentation.tint, c.tint);
    EXPECT_EQ(presentation.tag, c.tag);
    EXPECT_EQ(nodeTypeLabel(c.node), c.label);
  }
  EXPECT_EQ(connectionCountText(0), "0 connections");
  EXPECT_EQ(connectionCountText(1), "1 connections");  // no singular
}

TEST(NodePresentationTest, NamesTheSourceFileByTheLastComponentOfItsPath) {
  // A nullopt path means no filePath key at all, while a null QString is the name for an empty
  // path.
  const std::pair<std::optional<std::string>, std::optional<QString>> cases[] = {
      {"/Users/a/Docs/report.pdf", u"report.pdf"_s},
      {"/Users/x/Reports/q3.pdf", u"q3.pdf"_s},
      {"/home/me/Notes/", u"Notes"_s},
      {"/", u"/"_s},
      {"report.pdf", u"report.pdf"_s},
      {"", QString()},  // present but empty: the line shows, with no name
      {std::nullopt, std::nullopt},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path.value_or("(none)"));
    GraphNode document = node("doc");
    // The key is set only when a path is given, so the nullopt case checks a document without it.
    if (path) document.metadata.value["filePath"] = *path;
    EXPECT_EQ(sourceFileName(document), name);
  }
}

TEST(NodePresentationTest, CutsLongTextsAtWholeCharacters) {
  const QString summarySuffix = u"...\n(Content too long, truncated)"_s;
  const QString family = u"\U0001F468\u200D\U0001F469\u200D\U0001F467"_s;  // one character, 8 UTF-16 units
  const QString flag = u"\U0001F1EB\U0001F1F7"_s;                          // one character, 4 units
  const QString accented = u"e\u0301"_s;                                   // one character, 2 units
  struct Case {
    const char* name;
    QString text;
    QString summary;
    QString metadataValue;
  };
  // Summaries keep 10,000 characters and metadata values 1,000, counted as user-perceived
  // characters, not UTF-16 units. For example, 999 letters plus the family make exactly 1,000
  // characters (1,007 units), so nothing is cut. 1,000 letters plus an accented e make 1,001, so
  // the cut drops the whole accented character, and 1,000 accented letters (2,000 units) stay
  // whole.
  const Case cases[] = {
      {"10,000 letters", QString(10'000, u'a'), QString(10'000, u'a'), QString(1'000, u'a') + u"..."_s},
      {"10,001 letters", QString(10'001, u'a'), QString(10'000, u'a') + summarySuffix,
       QString(1'000, u'a') + u"..."_s},
      {"1,000 letters", QString(1'000, u'a'), QString(1'000, u'a'), QString(1'000, u'a')},
      {"1,001 letters", QString(1'001, u'a'), QString(1'001, u'a'), QString(1'000, u'a') + u"..."_s},
      {"999 letters and an emoji family", QString(999, u'a') + family, QString(999, u'a') + family,
       QString(999, u'a') + family},
      {"1,000 letters and an accented one", QString(1'000, u'a') + accented, QString(1'000, u'a') + accented,
       QString(1'000, u'a') + u"..."_s},
      {"1,000 accented letters", accented.repeated(1'000), accented.repeated(1'000),
       accented.repeated(1'000)},
      {"1,001 flags", flag.repeated(1'001), flag.repeated(1'001), flag.repeated(1'000) + u"..."_s},
      {"10,001 accented letters", accented.repeated(10'001), accented.repeated(10'000) + summarySuffix,
       accented.repeated(1'000) + u"..."_s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displayedSummary(c.text), c.summary);
    EXPECT_EQ(displayedMetadataValue(c.text), c.metadataValue);
  }
}

// The lines `text` takes at `width` pixels in `font`, wrapped at words.
int lineCount(const QString& text, const QFont& font, qreal width) {
  // QTextLayout lays out one paragraph and breaks only at QChar::LineSeparator, so each newline is
  // turned into one; the one-for-one swap keeps every index unchanged.
  QString laidOut = text;
  laidOut.replace(u'\n', QChar::LineSeparator);
  QTextLayout layout(laidOut, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  int lines = 0;
  // createLine returns an invalid line once all the text is placed, and each line is given the
  // width so that long text wraps.
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    ++lines;
  }
  layout.endLayout();
  return lines;
}

TEST(NodePresentationTest, ACutTextEndsInAnEllipsisWithinItsLines) {
  QFont font;
  font.setPixelSize(14);
  const QString words = u"The survey of rivers ran for a whole season and mapped every ford. "_s.repeated(12);
  struct Case {
    const char* name;
    QString text;
    int lines;
    bool cut;
  };
  // At 300 pixels a short text fits within its lines and stays unchanged, while four paragraphs
  // cannot fit in two lines; two paragraphs in two lines fit exactly.
  const Case cases[] = {
      {"a short text", u"Field notes on rivers."_s, 2, false},
      {"wrapped over more lines than shown", words, 3, true},
      {"more paragraphs than lines", u"one\ntwo\nthree\nfour"_s, 2, true},
      {"exactly as many paragraphs as lines", u"one\ntwo"_s, 2, false},
      {"a single word longer than a line", u"x"_s.repeated(400), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString shown = fittedToLines(c.text, font, 300, c.lines);
    if (!c.cut) {
      EXPECT_EQ(shown, c.text);
      continue;
    }
    // A cut text must end in a single horizontal ellipsis (U+2026).
    ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    // Without its ellipsis, the shown text must be a prefix of the original.
    EXPECT_TRUE(c.text.startsWith(shown.chopped(1))) << shown.toStdString();
    // The ellipsis itself must still fit within the allowed lines.
    EXPECT_LE(lineCount(shown, font, 300), c.lines) << shown.toStdString();
  }
}

// The first `count` lines of `text` laid out at `width` pixels in `font`, as the row's label
// wraps them.
QStringList firstLines(const QString& text, const QFont& font, qreal width, int count) {
  QString laidOut = text;
  laidOut.replace(u'\n', QChar::LineSeparator);
  QTextLayout layout(laidOut, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QStringList lines;
  // The size check stops the loop once `count` lines are taken, leaving the rest of the text
  // unplaced.
  for (QTextLine line = layout.createLine(); line.isValid() && lines.size() < count;
       line = layout.createLine()) {
    line.setLineWidth(width);
    // Slicing the original text is valid because the newline swap above kept every index
    // unchanged.
    lines << text.mid(line.textStart(), line.textLength());
  }
  layout.endLayout();
  return lines;
}

TEST(NodePresentationTest, ARowPreviewsASummaryWithoutWhiteSpaceThatShowsNothing) {
  // A man page's text layer: the header's columns set apart by wide gaps, then blank lines
  // and indented paragraphs.
  const QString manPage = u"WC(1)"_s + QString(60, u' ') + u"User Commands"_s + QString(60, u' ') +
                          u"WC(1)\n\n\n\nNAME\n       wc - print newline, word, and byte counts\n"_s;
  struct Case {
    const char* name;
    QString summary;
    QString preview;
  };
  // In the previews, leading blank lines and indentation go, runs of tabs, spaces and no-break
  // spaces become one space, and lines of only white space are removed. A trailing newline is
  // dropped, and text of only white space becomes empty.
  const Case cases[] = {
      {"leading blank lines and indentation", u"\n\n       TRUE(1)   User Commands\n"_s,
       u"TRUE(1) User Commands"_s},
      {"a man page's header and paragraphs", manPage,
       u"WC(1) User Commands WC(1)\nNAME\nwc - print newline, word, and byte counts"_s},
      {"lines holding only white space", u"one\n \t \r\n\ntwo"_s, u"one\ntwo"_s},
      {"tabs and other spaces within a line", u"a\t\tb\u00a0\u00a0c"_s, u"a b c"_s},
      {"plain text", u"Plain"_s, u"Plain"_s},
      {"only white space", u" \t\n"_s, QString()},
  };
  QFont font;
  font.setPixelSize(13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString preview = rowSummary(c.summary);
    EXPECT_EQ(preview, c.preview);
    // An empty preview has no lines to check.
    if (preview.isEmpty()) continue;
    // Each of the row's two lines shows some of the summary, at a narrow row and a wide one.
    for (const qreal width : {250.0, 560.0, 1100.0})
      for (const QString& line : firstLines(preview, font, width, 2))
        EXPECT_FALSE(line.trimmed().isEmpty()) << "at " << width << " px: " << preview.toStdString();
  }
}

TEST(NodePresentationTest, OrdersMetadataKeysByTheScalarValuesOfTheirCanonicalForms) {
  const std::string decomposed = "e\u0301clair";  // NFC: U+00E9, after every ASCII letter
  const std::string composed = "\u00e9t\u00e9";
  const GraphNode::Metadata metadata{{{"Zeta", "1"},
                                      {"alpha", "2"},
                                      {"Beta", "3"},
                                      {decomposed, "4"},
                                      {composed, "5"},
                                      {"f", "6"},
                                      {"alphabet", "7"}}};
  // Uppercase keys sort before lowercase ones, and a prefix sorts before its longer form. Both é
  // keys follow every ASCII key because their NFC forms start at U+00E9. The decomposed key then
  // sorts by its composed form, whose "c" comes before "t", not by its leading plain "e".
  EXPECT_THAT(sortedMetadata(metadata),
              ElementsAre(Pair("Beta", "3"), Pair("Zeta", "1"), Pair("alpha", "2"), Pair("alphabet", "7"),
                          Pair("f", "6"), Pair(decomposed, "4"), Pair(composed, "5")));
}

TEST(NodePresentationTest, ListsTheRelationshipsWhoseOtherEndIsKnown) {
  const GraphNode page = node("report.pdf");
  const GraphNode ada = node("Ada", NodeType::Entity);
  const GraphNode notes = node("notes.md");
  const GraphNode gone = node("gone");
  const std::vector<GraphEdge> edges = {edge(page, ada, "contains"), edge(notes, page, "cites", 0.5),
                                        edge(page, gone, "mentions"), edge(page, page, "refers to itself")};
  // "gone" is left out of the map, so its edge has no known other end.
  NodesById nodes;
  for (const GraphNode& known : {page, ada, notes})
    nodes[known.id] = std::make_shared<const GraphNode>(known);

  // Rows keep the edges' order, minus any whose other end is unknown.
  const auto rows = relationshipRows(page, nodes, edges);
  ASSERT_EQ(rows.size(), 3u);  // the edge to a node that was not loaded is left out
  EXPECT_EQ(rows[0].relatedNode->id, ada.id);
  EXPECT_TRUE(rows[0].isSource);
  EXPECT_EQ(rows[1].relatedNode->id, notes.id);
  EXPECT_FALSE(rows[1].isSource);
  // The loop is kept because the page's own node is in the map.
  EXPECT_EQ(rows[2].relatedNode->id, page.id);  // a loop is outgoing, to the node itself
  EXPECT_TRUE(rows[2].isSource);
  EXPECT_EQ(directionPresentation(true), std::pair(u"arrow.right.circle.fill"_s, u"blue"_s));
  EXPECT_EQ(directionPresentation(false), std::pair(u"arrow.left.circle.fill"_s, u"green"_s));
}

TEST(NodePresentationTest, BadgesEveryWeightButOne) {
  // Only a weight of exactly 1.0 has no badge; every other weight is shown with two decimals, so
  // 0.999 reads "1.00" yet still gets a badge. NaN never compares equal to 1.0, so it is badged as
  // "nan".
  const std::pair<double, std::optional<QString>> cases[] = {
      {1.0, std::nullopt},      {0.999, u"Weight: 1.00"_s},
      {0.5, u"Weight: 0.50"_s}, {0.3, u"Weight: 0.30"_s},
      {2.0, u"Weight: 2.00"_s}, {std::nan(""), u"Weight: nan"_s},  // not equal to 1.0
  };
  for (const auto& [weight, badge] : cases) {
    SCOPED_TRACE(weight);
    EXPECT_EQ(weightBadgeText(weight), badge);
  }
}

}  // namespace
}  // namespace mindloom
