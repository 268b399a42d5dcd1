// Every QML file of the browser loads in a real engine, over real view models with data, and
// draws without a single warning.
#include <QtQml/qqmlextensionplugin.h>
#include <gmock/gmock.h>

#include <QDir>
#include <QQmlListReference>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <algorithm>
#include <chrono>

#include "browser/ImportProgressBannerViewModel.h"
#include "browser/KnowledgeBaseDetailViewModel.h"
#include "browser/KnowledgeBaseListViewModel.h"
#include "browser/NodeDetailViewModel.h"
#include "tests/browser/BrowserTestSupport.h"
#include "tests/fixtures/AnimationClock.h"
#include "tests/fixtures/QmlWindow.h"
#include "tests/fixtures/QtWarningCollector.h"
#include "tests/fixtures/QuickItems.h"

Q_IMPORT_QML_PLUGIN(Mindloom_BrowserPlugin)
Q_IMPORT_QML_PLUGIN(Mindloom_DesktopPlugin)

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using testing::findItem;
using testing::node;
using testing::waitUntil;

struct Host {
  QString item;   // the file's item inside the host window
  QString ready;  // an item that shows once the data has arrived; empty when nothing is awaited
};

const std::map<QString, Host>& hosts() {
  static const std::map<QString, Host> table = {
      {u"KnowledgeBaseDetailView.qml"_s,
       {u"KnowledgeBaseDetailView { anchors.fill: parent; services: host.services; knowledgeBaseId: host.knowledgeBaseId }"_s,
        u"nodeRow"_s}},
      {u"ImportProgressBanner.qml"_s, {u"ImportProgressBanner { width: 700; banner: host.banner }"_s, {}}},
      {u"KnowledgeBaseListView.qml"_s,
       {u"KnowledgeBaseListView { anchors.fill: parent; list: host.list }"_s, u"nodeRow"_s}},
      {u"NodeDetailSubgraphWrapper.qml"_s,
       {u"NodeDetailSubgraphWrapper { page: host.page }"_s, u"relationshipRow"_s}},
      {u"NodeDetailView.qml"_s,
       {u"NodeDetailView { anchors.fill: parent; page: host.page }"_s, u"relationshipRow"_s}},
      {u"NodeRowView.qml"_s,
       {u"NodeRowView { width: 600; index: 0; label: \"report.pdf\"; summary: \"A summary\"; typeSymbol: "
        u"\"doc.text.fill\"; "
        "typeColor: \"green\"; typeTag: \"Document\"; connectionCount: 3; showsConnectionCount: true; "
        "hasFile: true; "
        "fileName: \"report.pdf\" }"_s,
        {}}},
      {u"RelationshipRowView.qml"_s,
       {u"RelationshipRowView { width: 600; index: 0; relation: \"cites\"; directionSymbol: "
        u"\"arrow.right.circle.fill\"; "
        "directionColor: \"blue\"; showsWeight: true; weightText: \"Weight: 0.50\"; relatedSymbol: "
        "\"cube.fill\"; "
        "relatedColor: \"orange\"; relatedLabel: \"Ada\"; hasFile: true; fileName: \"q3.pdf\" }"_s,
        {}}},
      {u"GraphModeView.qml"_s, {u"GraphModeView { anchors.fill: parent; screen: host.screen }"_s, {}}},
      {u"KnowledgeGraph3DView.qml"_s,
       {u"KnowledgeGraph3DView { anchors.fill: parent; screen: host.screen }"_s, {}}},
      {u"NodeDetailCard.qml"_s,
       {u"NodeDetailCard { width: 400; badgeText: \"Entity\"; colorName: \"purple\"; title: \"Ada "
        u"<i>Lovelace</i>\"; "
        u"description: \"No detailed description available\"; descriptionIsPlaceholder: true }"_s,
        {}}},
      {u"SegmentedPicker.qml"_s,
       {u"SegmentedPicker { labels: [\"List\", \"3D Graph\", \"2D Graph\"]; currentIndex: 1 }"_s, {}}},
      // Needs Qt WebEngine, prepared before the application object: browser_web_tests loads it.
      {u"KnowledgeGraphWebView.qml"_s, {}},
      {u"ColoredSymbol.qml"_s, {u"ColoredSymbol { symbol: \"cube.fill\"; colorName: \"orange\" }"_s, {}}},
  };
  return table;
}

class BrowserQmlFilesTest : public ::testing::Test {
 protected:
  BrowserQmlFilesTest() : m_kb(m_environment.createKnowledgeBase("Research \"Notes\" <b>bold</b>")) {
    const GraphNode ada = node("Ada <i>Lovelace</i>", NodeType::Entity, std::string(30'000, 's'),
                               {{"entityType", "person"}, {"note", std::string(2'000, 'n')}});
    const GraphNode report =
        node("report.pdf", NodeType::Document, "A summary", {{"filePath", "/Users/x/q3.pdf"}});
    testing::write(m_environment.store(m_kb), {ada, report, node("part", NodeType::Chunk)},
                   {testing::edge(report, ada, "contains"), testing::edge(ada, ada, "cites", 0.5)});

    ImportTask task;
    task.status = ImportTaskStatus::Running;
    task.completedFileNames = {"a.pdf", std::string(300, 'x') + ".pdf"};
    task.totalCount = 5;
    task.progress = 0.4;
    task.currentFileName = "c.png";
    task.errorMessage = "Could not read b.docx";
    m_banner.setTask(task);
    m_banner.setExpanded(true);

    m_list = std::make_unique<KnowledgeBaseListViewModel>(
        m_environment.queries(), m_kb.id, 2,
        std::map<NodeType, std::int64_t>{{NodeType::Document, 1}, {NodeType::Entity, 1}});
    m_page = std::make_unique<NodeDetailViewModel>(m_environment.queries(), m_kb.id, ada);
    m_screen.setServices(&m_environment.services());
    m_screen.setKnowledgeBaseId(QString::fromStdString(m_kb.id.toString()));
    waitUntil([&] { return !m_page->isLoading() && m_screen.nodeCount() == 2; });
  }

  testing::BrowserEnvironment m_environment;
  const KnowledgeBaseMetadata m_kb;
  ImportProgressBannerViewModel m_banner;
  std::unique_ptr<KnowledgeBaseListViewModel> m_list;
  std::unique_ptr<NodeDetailViewModel> m_page;
  KnowledgeBaseDetailViewModel m_screen;
};

TEST_F(BrowserQmlFilesTest, EveryFileLoadsAndDrawsWithoutAWarning) {
  const QStringList files =
      QDir(u":/qt/qml/Mindloom/Browser"_s).entryList({u"*.qml"_s}, QDir::Files, QDir::Name);
  ASSERT_FALSE(files.isEmpty());
  for (const QString& file : files) {
    SCOPED_TRACE(file.toStdString());
    const auto host = hosts().find(file);
    ASSERT_NE(host, hosts().end()) << "no way to load " << file.toStdString() << " in this test";
    if (host->second.item.isEmpty()) continue;

    testing::QtWarningCollector collector;
    {
      const testing::QmlWindow loaded(
          u"import QtQuick\nimport QtQuick.Controls\nimport Mindloom.Browser\n"
          "ApplicationWindow {\n id: host\n width: 900; height: 600; visible: true\n"
          " property BrowserServices services\n property string knowledgeBaseId\n"
          " property ImportProgressBannerViewModel banner\n property KnowledgeBaseListViewModel list\n"
          " property NodeDetailViewModel page\n property KnowledgeBaseDetailViewModel screen\n "_s +
              host->second.item + u"\n}\n"_s,
          {{u"services"_s, QVariant::fromValue(&m_environment.services())},
           {u"knowledgeBaseId"_s, QString::fromStdString(m_kb.id.toString())},
           {u"banner"_s, QVariant::fromValue(&m_banner)},
           {u"list"_s, QVariant::fromValue(m_list.get())},
           {u"page"_s, QVariant::fromValue(m_page.get())},
           {u"screen"_s, QVariant::fromValue(&m_screen)}});
      QQuickWindow* window = loaded.window();
      ASSERT_NE(window, nullptr);
      if (!host->second.ready.isEmpty())
        waitUntil([&] { return findItem(window->contentItem(), host->second.ready) != nullptr; });
      // A frame drawn now, where missing icons and binding loops show.
      EXPECT_FALSE(window->grabWindow().isNull());
    }
    EXPECT_THAT(collector.warnings(), ::testing::IsEmpty());
  }
}

// The screen's motions: a mode that leaves slides out while the next slides in, a new node
// count rolls into place, and the banner's file list opens and closes over time rather than at once.
TEST_F(BrowserQmlFilesTest, ModesSlideTheCountRollsAndTheBannerOpensOverTime) {
  testing::QtWarningCollector collector;
  // The animations stand still but where the test moves them: what the screen shows part-way
  // is read at a moment of the test's choosing, however slow the machine.
  ASSERT_NE(testing::AnimationClock::current(), nullptr);
  testing::AnimationClock& clock = *testing::AnimationClock::current();
  const testing::AnimationClock::Hold held(clock);
  {
    const testing::QmlWindow loaded(
        u"import QtQuick\nimport QtQuick.Controls\nimport Mindloom.Browser\n"
        "ApplicationWindow { id: host; width: 900; height: 600; visible: true\n"
        "  property BrowserServices services; property string knowledgeBaseId\n"
        "  property ImportProgressBannerViewModel banner\n"
        "  Column { anchors.fill: parent\n"
        "    ImportProgressBanner { width: parent.width; banner: host.banner }\n"
        "    KnowledgeBaseDetailView { width: parent.width; height: 400; services: host.services;"
        "      knowledgeBaseId: host.knowledgeBaseId } } }"_s,
        {{u"services"_s, QVariant::fromValue(&m_environment.services())},
         {u"knowledgeBaseId"_s, QString::fromStdString(m_kb.id.toString())},
         {u"banner"_s, QVariant::fromValue(&m_banner)}},
        u"Motions.qml"_s);
    QQuickWindow* window = loaded.window();
    ASSERT_NE(window, nullptr);
    waitUntil([&] { return findItem(window->contentItem(), u"nodeRow"_s) != nullptr; });
    auto* detail = loaded.find<KnowledgeBaseDetailViewModel>();
    ASSERT_NE(detail, nullptr);
    QObject* list = loaded.find<QObject>(u"nodeListLoader"_s);
    QObject* graph = loaded.find<QObject>(u"graphModeLoader"_s);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(graph, nullptr);
    const double width = list->property("width").toDouble();
    ASSERT_GT(width, 0);
    EXPECT_EQ(list->property("x").toDouble(), 0);
    EXPECT_FALSE(graph->property("active").toBool());

    // To the 3D graph: the list leaves towards the leading edge, still there as it goes; the
    // graph comes in from the trailing edge.
    // Both move by a transition that takes time (read from what they declare: read part-way,
    // an animation that starts after a spell with none running is measured from the wall
    // clock's time for its first frame, which a loaded machine can make its whole length).
    detail->setViewMode(KnowledgeBaseDetailViewModel::ViewMode::ThreeD);
    EXPECT_TRUE(list->property("active").toBool());
    EXPECT_TRUE(graph->property("active").toBool());
    for (QObject* loader : {list, graph}) {
      const QQmlListReference transitions(loader, "transitions");
      ASSERT_EQ(transitions.count(), 1);
      const QObjectList motions = transitions.at(0)->children();
      const bool slides = std::any_of(motions.begin(), motions.end(), [](const QObject* motion) {
        return motion->property("properties") == u"x,opacity"_s && motion->property("duration").toInt() > 0;
      });
      EXPECT_TRUE(slides) << loader->objectName().toStdString();
    }
    clock.settle();
    EXPECT_FALSE(list->property("active").toBool());
    EXPECT_EQ(graph->property("x").toDouble(), 0);
    EXPECT_EQ(graph->property("opacity").toDouble(), 1);

    // A new count rolls up from below into its place, inside its own line.
    QObject* roll = loaded.find<QObject>(u"nodeCountTransition"_s);
    QQuickItem* count = findItem(window->contentItem(), u"nodeCountLabel"_s);
    ASSERT_NE(roll, nullptr);
    ASSERT_NE(count, nullptr);
    QSignalSpy rolled(roll, SIGNAL(started()));
    testing::write(m_environment.store(m_kb), {node("notes.txt")}, {});
    detail->loadNodeCounts();
    waitUntil([&] { return detail->nodeCount() == 3; });
    EXPECT_EQ(rolled.count(), 1);
    EXPECT_EQ(count->property("text").toString(), u"3"_s);
    // Its motion is read from the animation it declares: read part-way, an animation that starts
    // after a spell with none running is measured from the wall clock's time for its first frame.
    const double lineHeight = count->parentItem()->height();
    ASSERT_GT(lineHeight, 0);
    const QObjectList motions = roll->children();
    const auto rise = std::find_if(motions.begin(), motions.end(), [&](const QObject* motion) {
      return motion->property("target").value<QObject*>() == count && motion->property("property") == u"y"_s;
    });
    ASSERT_NE(rise, motions.end());
    EXPECT_EQ((*rise)->property("from").toDouble(), lineHeight);
    EXPECT_EQ((*rise)->property("to").toDouble(), 0);
    EXPECT_GT((*rise)->property("duration").toInt(), 0);
    clock.settle();
    EXPECT_FALSE(roll->property("running").toBool());
    EXPECT_EQ(count->y(), 0);
    EXPECT_EQ(count->property("text").toString(), u"3"_s);
    EXPECT_TRUE(count->parentItem()->clip());

    // The banner closes and opens gradually: its height follows an animation that takes time,
    // and settles closed and open. (Read part-way, an animation that starts after a spell with
    // none running is measured from the wall clock's time for its first frame, which a loaded
    // machine can make its whole length.)
    QQuickItem* expansion = findItem(window->contentItem(), u"bannerExpansion"_s);
    ASSERT_NE(expansion, nullptr);
    const QObjectList children = expansion->children();
    const auto behavior = std::find_if(children.begin(), children.end(), [](const QObject* child) {
      return child->inherits("QQuickBehavior");
    });
    ASSERT_NE(behavior, children.end());
    auto* animation = (*behavior)->property("animation").value<QObject*>();
    ASSERT_NE(animation, nullptr);
    EXPECT_GT(animation->property("duration").toInt(), 0);
    const double open = expansion->height();
    ASSERT_GT(open, 0);
    m_banner.setExpanded(false);
    EXPECT_TRUE(expansion->isVisible());
    clock.settle();
    EXPECT_FALSE(expansion->isVisible());
    m_banner.setExpanded(true);
    clock.settle();
    EXPECT_EQ(expansion->height(), open);
  }
  EXPECT_THAT(collector.warnings(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace mindloom
