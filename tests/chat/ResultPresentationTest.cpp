// How a hit is written on the cards, badges and detail sheet, and the two actions a hit offers.
#include "chat/ResultPresentation.h"

#include <gmock/gmock.h>

#include <QAbstractItemModelTester>
#include <QDesktopServices>
#include <QTest>
#include <cmath>
#include <limits>

#include "chat/ChatPresentation.h"
#include "chat/SearchResultListModel.h"
#include "tests/chat/ChatTestSupport.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using platform::desktop::RevealOutcome;
using ::testing::ElementsAre;

SearchResult hit(std::optional<double> similarity = 0.8534) {
  SearchResult result;
  result.id = *Uuid::fromString("3f2a9c1e-7b4d-4e8a-9f01-23456789abcd");
  result.content = "<b>Cats</b> sleep sixteen hours a day.";
  result.source.name = "Pets & <i>Animals</i>";
  result.similarity = similarity;
  result.nodeType = NodeType::Chunk;
  result.mediaUrls = {{Uuid::random(), "https://example.org/cat.png", MediaType::Image},
                      {Uuid::random(), "file:///home/me/purr.mp3", MediaType::Audio}};
  result.sourceFile = "cats.txt";
  result.fullFilePath = "/home/me/notes/cats.txt";
  return result;
}

TEST(ResultPresentationTest, WritesSimilarityAsCWouldWithItsThresholdColour) {
  struct Case {
    double similarity;
    const char* whole;
    const char* detail;
    const char* colour;
  };
  // Texts as glibc's printf("%.0f%%") and printf("%.1f%%") write them.
  const Case cases[] = {
      {0.8534, "85%", "85.3%", "green"},  {0.7, "70%", "70.0%", "orange"},
      {0.7001, "70%", "70.0%", "green"},  {0.4, "40%", "40.0%", "red"},
      {0.4001, "40%", "40.0%", "orange"}, {0.996, "100%", "99.6%", "green"},
      {-0.05, "-5%", "-5.0%", "red"},     {0.125, "12%", "12.5%", "red"},  // a tie rounds to even
      {0.0, "0%", "0.0%", "red"},         {1.0, "100%", "100.0%", "green"},
  };
  // SCOPED_TRACE tags any failure with the failing case's similarity, so one loop can cover the
  // whole table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.similarity);
    EXPECT_EQ(similarityPercentText(c.similarity), QString::fromUtf8(c.whole));
    EXPECT_EQ(similarityPercentDetailText(c.similarity), QString::fromUtf8(c.detail));
    EXPECT_EQ(similarityColorName(c.similarity), QString::fromUtf8(c.colour));
  }
  // NaN compares false against every threshold, so it is expected to fall through to red.
  EXPECT_EQ(similarityColorName(std::numeric_limits<double>::quiet_NaN()), u"red"_s);
}

// Each node kind and media kind maps to a symbol name and a display label. Document appears in
// both enums and uses the same "doc" symbol in each.
TEST(ResultPresentationTest, NamesEachKindBySymbolAndLabel) {
  const std::tuple<NodeType, const char*, const char*> nodeTypes[] = {
      {NodeType::Document, "doc", "Document"},
      {NodeType::Entity, "person", "Entity"},
      {NodeType::Chunk, "text.quote", "Chunk"},
  };
  for (const auto& [type, symbol, label] : nodeTypes) {
    SCOPED_TRACE(label);
    EXPECT_EQ(nodeTypeSymbol(type), QString::fromUtf8(symbol));
    EXPECT_EQ(nodeTypeLabel(type), QString::fromUtf8(label));
  }
  const std::tuple<MediaType, const char*, const char*> mediaTypes[] = {
      {MediaType::Image, "photo", "Image"},
      {MediaType::Video, "film", "Video"},
      {MediaType::Audio, "speaker.wave.2", "Audio"},
      {MediaType::Document, "doc", "Document"},
  };
  for (const auto& [type, symbol, label] : mediaTypes) {
    SCOPED_TRACE(label);
    EXPECT_EQ(mediaTypeSymbol(type), QString::fromUtf8(symbol));
    EXPECT_EQ(mediaTypeLabel(type), QString::fromUtf8(label));
  }
}

// Counts are written with no singular form, so 1 gives "1 results found". A hit with no source
// file shows the fallback "Unknown File".
TEST(ResultPresentationTest, WritesTheCardsCountsAndFileLine) {
  EXPECT_EQ(resultCountText(1), u"1 results found"_s);
  EXPECT_EQ(resultCountText(20), u"20 results found"_s);
  EXPECT_EQ(attachmentCountText(1), u"1 attachment(s)"_s);
  EXPECT_EQ(attachmentCountText(3), u"3 attachment(s)"_s);

  SearchResult result = hit();
  EXPECT_EQ(sourceFileText(result), u"cats.txt"_s);
  result.sourceFile.reset();
  EXPECT_EQ(sourceFileText(result), u"Unknown File"_s);
}

// Rows come in a fixed order: id, node type, knowledge base, media count, then source file only
// when one is set. Only the source row carries help text, equal to the file name. The id is the
// first group of the UUID in upper case, so "3f2a9c1e-…" becomes "3F2A9C1E". The knowledge base
// name keeps its markup as raw text.
TEST(ResultPresentationTest, ListsTheMetadataInTheTablesOrder) {
  SearchResult result = hit();
  EXPECT_THAT(metadataRows(result),
              ElementsAre(MetadataRow{u"Result ID:"_s, u"3F2A9C1E"_s, {}},
                          MetadataRow{u"Node Type:"_s, u"Chunk"_s, {}},
                          MetadataRow{u"Knowledge Base:"_s, u"Pets & <i>Animals</i>"_s, {}},
                          MetadataRow{u"Media Count:"_s, u"2"_s, {}},
                          MetadataRow{u"Source File:"_s, u"cats.txt"_s, u"cats.txt"_s}));
  // With the source file dropped, the fifth row is left out rather than showing "Unknown File".
  // With the media cleared, the count reads "0".
  result.sourceFile.reset();
  result.mediaUrls.clear();
  result.nodeType = NodeType::Entity;
  EXPECT_THAT(metadataRows(result),
              ElementsAre(MetadataRow{u"Result ID:"_s, u"3F2A9C1E"_s, {}},
                          MetadataRow{u"Node Type:"_s, u"Entity"_s, {}},
                          MetadataRow{u"Knowledge Base:"_s, u"Pets & <i>Animals</i>"_s, {}},
                          MetadataRow{u"Media Count:"_s, u"0"_s, {}}));
}

// Accepted links are http, https and file URLs with a local path. Rejected links include bare
// paths, text with no scheme, any other scheme, a file URL naming a host, an https URL with no
// host, and a host containing a space.
TEST(ResultPresentationTest, OpensMediaLinksOnlyForTheWebAndLocalFiles) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/cat.png", true},
      {"http://example.org/cat.png", true},
      {"file:///home/me/cat.png", true},
      {"", false},
      {"cat.png", false},  // no scheme: relative to nothing
      {"/home/me/cat.png", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org/cat.png", false},
      {"smb://server/share/cat.png", false},
      {"file://server/share/cat.png", false},  // a file on another machine
      {"https://", false},
      {"http://exa mple.org/", false},
  };
  for (const auto& [text, openable] : cases) {
    SCOPED_TRACE(text);
    const std::optional<QUrl> link = openableMediaLink(QString::fromUtf8(text));
    EXPECT_EQ(link.has_value(), openable);
    // An accepted link must give back exactly the input text, so the URL is not normalised on the
    // way through.
    if (link) {
      EXPECT_EQ(link->toString(), QString::fromUtf8(text));
    }
  }
}

// Stands in for the desktop's opener: records what it was asked to open.
class RecordingOpener : public QObject {
  Q_OBJECT

 public:
  // Registers this object as the desktop handler for one scheme, so a URL with that scheme calls
  // the open slot instead of starting a program. The destructor removes the registration, so a
  // handler lasts only as long as its test.
  explicit RecordingOpener(QString scheme) : m_scheme(std::move(scheme)) {
    QDesktopServices::setUrlHandler(m_scheme, this, "open");
  }
  ~RecordingOpener() override { QDesktopServices::unsetUrlHandler(m_scheme); }
  QList<QUrl> opened;

 public slots:
  // This slot is reached by name through the handler registration, so it must stay a slot called
  // "open" that takes a QUrl.
  void open(const QUrl& url) { opened << url; }

 private:
  const QString m_scheme;
};

// A second handler on ftp shows that the ftp link is refused before it reaches the desktop, rather
// than sent and then ignored. The empty string is also refused and opens nothing.
TEST(ResultPresentationTest, OpeningAMediaLinkHandsOnlyAnOpenableLinkToTheDesktop) {
  RecordingOpener web(u"https"_s);
  RecordingOpener other(u"ftp"_s);
  ChatPresentation presentation;
  EXPECT_TRUE(presentation.openMediaURL(u"https://example.org/cat.png"_s));
  EXPECT_FALSE(presentation.openMediaURL(u"ftp://example.org/cat.png"_s));
  EXPECT_FALSE(presentation.openMediaURL(QString()));
  EXPECT_THAT(web.opened, ElementsAre(QUrl(u"https://example.org/cat.png"_s)));
  EXPECT_TRUE(other.opened.isEmpty());
}

TEST(ResultPresentationTest, RevealingAFileShowsItsFolderWithoutAFileManagerAndRefusesRelativePaths) {
  RecordingOpener files(u"file"_s);
  // No bus at all: nobody answers the file manager's call.
  const QDBusConnection noBus(u"no bus"_s);
  // A relative path is refused with NotShown, and so is an empty path on the next line. Neither
  // hands any URL to the file opener.
  EXPECT_EQ(testing::await(ChatPresentation::revealInFinder(u"notes/cats.txt"_s, noBus)),
            RevealOutcome::NotShown);
  EXPECT_EQ(testing::await(ChatPresentation::revealInFinder(QString(), noBus)), RevealOutcome::NotShown);
  EXPECT_TRUE(files.opened.isEmpty());

  // The folder holding the file is opened, never the file itself.
  EXPECT_EQ(testing::await(ChatPresentation::revealInFinder(u"/home/me/notes/cats.txt"_s, noBus)),
            RevealOutcome::Folder);
  // The folder URL is built from the absolute path's parent directory with QUrl::fromLocalFile.
  EXPECT_THAT(files.opened, ElementsAre(QUrl::fromLocalFile(u"/home/me/notes"_s)));
}

TEST(ResultPresentationTest, TheListModelPublishesWhatTheCardsAndTheSheetShow) {
  SearchResultListModel model;
  // In Fatal mode the tester aborts on any model inconsistency seen during the reset and the data
  // reads below.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  SearchResult bare = hit(std::nullopt);
  bare.sourceFile.reset();
  bare.fullFilePath.reset();
  bare.mediaUrls.clear();
  model.reset({hit(), bare});
  EXPECT_EQ(model.countText(), u"2 results found"_s);

  // Roles are looked up by their QML names through roleNames(). If a name is missing, key()
  // returns 0, and the check then reads role 0 instead.
  const auto value = [&](int row, const char* role) {
    return model.data(model.index(row), model.roleNames().key(role));
  };
  // The card of a full hit.
  EXPECT_EQ(value(0, "content").toString(), u"<b>Cats</b> sleep sixteen hours a day."_s);
  EXPECT_EQ(value(0, "hasSimilarity").toBool(), true);
  EXPECT_EQ(value(0, "similarityText").toString(), u"85%"_s);
  EXPECT_EQ(value(0, "similarityDetailText").toString(), u"85.3%"_s);
  EXPECT_EQ(value(0, "similarityColor").toString(), u"green"_s);
  EXPECT_EQ(value(0, "nodeSymbol").toString(), u"text.quote"_s);
  EXPECT_EQ(value(0, "sourceFileText").toString(), u"cats.txt"_s);
  EXPECT_EQ(value(0, "hasFullFilePath").toBool(), true);
  EXPECT_EQ(value(0, "attachmentText").toString(), u"2 attachment(s)"_s);
  // Each media entry is a map with symbol, label and url keys, kept in the hit's order.
  const QVariantList media = value(0, "mediaUrls").toList();
  ASSERT_EQ(media.size(), 2);
  EXPECT_EQ(media[0].toMap()[u"symbol"_s].toString(), u"photo"_s);
  EXPECT_EQ(media[0].toMap()[u"label"_s].toString(), u"Image"_s);
  EXPECT_EQ(media[1].toMap()[u"symbol"_s].toString(), u"speaker.wave.2"_s);
  EXPECT_EQ(media[1].toMap()[u"url"_s].toString(), u"file:///home/me/purr.mp3"_s);

  // A bare hit: no badge, "Unknown File", no folder button, no media, four metadata rows.
  EXPECT_EQ(value(1, "hasSimilarity").toBool(), false);
  // A hit without a similarity gives an empty string here, not "0%".
  EXPECT_EQ(value(1, "similarityText").toString(), QString());
  EXPECT_EQ(value(1, "hasSourceFile").toBool(), false);
  EXPECT_EQ(value(1, "sourceFileText").toString(), u"Unknown File"_s);
  EXPECT_EQ(value(1, "hasFullFilePath").toBool(), false);
  EXPECT_TRUE(value(1, "mediaUrls").toList().isEmpty());
  // Only four metadata rows appear, because the source file row is left out when there is no
  // source file.
  EXPECT_EQ(value(1, "metadataRows").toList().size(), 4);

  // The detail sheet reads the same values by the roles' names.
  const QVariantMap sheet = SearchResultListModel::toVariantMap(hit());
  EXPECT_EQ(sheet[u"similarityDetailText"_s].toString(), u"85.3%"_s);
  EXPECT_EQ(sheet[u"knowledgeBaseName"_s].toString(), u"Pets & <i>Animals</i>"_s);
  const QVariantList rows = sheet[u"metadataRows"_s].toList();
  ASSERT_EQ(rows.size(), 5);
  EXPECT_EQ(rows[0].toMap()[u"value"_s].toString(), u"3F2A9C1E"_s);
  EXPECT_EQ(rows[4].toMap()[u"label"_s].toString(), u"Source File:"_s);
  EXPECT_EQ(rows[4].toMap()[u"help"_s].toString(), u"cats.txt"_s);
}

}  // namespace
}  // namespace mindloom

#include "ResultPresentationTest.moc"
