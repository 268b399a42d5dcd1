/*
 * Tests the node detail page's view model against a knowledge base seeded through the shared
 * browser test environment. The fixture builds the model for a given node, attaches a fatal
 * QAbstractItemModelTester to its relationship list, and waits for loading to end before any check
 * runs. One test checks the header fields, the sorted and cut metadata, the relationship rows and
 * the clipboard copies. The other checks that a node the store never held still yields a page
 * built from what the caller passed in.
 */
#include "browser/NodeDetailViewModel.h"

#include <gmock/gmock.h>

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>

#include "browser/RelationshipListModel.h"
#include "tests/browser/BrowserTestSupport.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using testing::BrowserEnvironment;
using testing::edge;
using testing::node;
using testing::waitUntil;
using Roles = RelationshipListModel::Role;

class NodeDetailViewModelTest : public ::testing::Test {
 protected:
  // m_environment is declared before m_kb, so it is constructed first and can create the knowledge
  // base here.
  NodeDetailViewModelTest() : m_kb(m_environment.createKnowledgeBase("Papers")) {}

  std::unique_ptr<NodeDetailViewModel> page(const GraphNode& shown) {
    auto made = std::make_unique<NodeDetailViewModel>(m_environment.queries(), m_kb.id, shown);
    // The tester is attached before the wait, so rows the model adds while loading are already
    // checked for consistency.
    m_tester = std::make_unique<QAbstractItemModelTester>(
        made->relationships(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The model may still be loading once constructed; waiting here lets every test read settled
    // counts and rows.
    waitUntil([&] { return !made->isLoading(); });
    return made;
  }
  BrowserEnvironment m_environment;
  const KnowledgeBaseMetadata m_kb;
  std::unique_ptr<QAbstractItemModelTester> m_tester;
};

TEST_F(NodeDetailViewModelTest, ShowsTheNodeAndItsRelationships) {
  const GraphNode ada =
      node("Ada Lovelace", NodeType::Entity, "Wrote the first program.",
           {{"entityType", "person"}, {"Zeta", "z"}, {"alpha", std::string(1'001, 'v')}, {"Beta", "b"}});
  const GraphNode report =
      node("report.pdf", NodeType::Document, std::nullopt, {{"filePath", "/Users/x/Reports/q3.pdf"}});
  const GraphNode engine = node("Analytical Engine", NodeType::Entity);
  const GraphNode babbage = node("Babbage", NodeType::Entity);
  // Only the first two edges touch Ada; the third links two of her neighbours.
  testing::write(m_environment.store(m_kb), {ada, report, engine, babbage},
                 {edge(report, ada, "contains"), edge(ada, engine, "programmed", 0.5),
                  edge(engine, babbage, "designed by", 0.8)});  // between neighbours: not the page's

  auto shown = page(ada);
  EXPECT_EQ(shown->typeSymbol(), "cube.fill");
  EXPECT_EQ(shown->typeColor(), "orange");
  EXPECT_EQ(shown->typeLabel(), "Entity (person)");
  EXPECT_EQ(shown->label(), "Ada Lovelace");
  EXPECT_EQ(shown->idText(), QString::fromStdString(ada.id.toString()));
  EXPECT_TRUE(shown->showsSummary());
  EXPECT_EQ(shown->summaryText(), "Wrote the first program.");
  // Two connections: "contains" comes in from the report and "programmed" goes out to the engine,
  // while "designed by" is left out.
  EXPECT_EQ(shown->connectionCount(), 2);
  EXPECT_EQ(shown->connectionCountText(), "2 connections");
  EXPECT_TRUE(shown->hasRelationships());

  // Metadata by key, each value as shown (cut at 1,000 characters).
  QStringList keys, values;
  for (const QVariant& row : shown->metadata()) {
    keys << row.toMap()[u"keyText"_s].toString();
    values << row.toMap()[u"value"_s].toString();
  }
  // Uppercase keys sort before lowercase ones, and entityType is listed as a row even though it
  // also feeds the type label.
  EXPECT_EQ(keys, QStringList({u"Beta:"_s, u"Zeta:"_s, u"alpha:"_s, u"entityType:"_s}));
  // Index 2 is "alpha" after sorting: its 1,001 characters are shown as 1,000 followed by "...".
  EXPECT_EQ(values[2], QString(1'000, u'v') + u"..."_s);

  // One row per edge of the page's node, in the database's order: each row's direction, relation,
  // badge, related node and its file.
  QStringList rows;
  for (int row = 0; row < shown->relationships()->rowCount(); ++row) {
    QStringList fields;
    for (int role : {Roles::DirectionSymbolRole, Roles::DirectionColorRole, Roles::RelationRole,
                     Roles::WeightTextRole, Roles::RelatedSymbolRole, Roles::RelatedColorRole,
                     Roles::RelatedLabelRole, Roles::HasFileRole, Roles::FileNameRole})
      fields << shown->relationships()->index(row).data(role).toString();
    rows << fields.join(u" | "_s);
  }
  // The incoming edge shows a left arrow in green with no badge, and its file name is the last
  // part of the report's path; the engine has no filePath, so it has no file and an empty name.
  EXPECT_THAT(
      rows,
      ::testing::UnorderedElementsAre(
          u"arrow.left.circle.fill | green | contains |  | doc.text.fill | green | report.pdf | true | q3.pdf"_s,
          u"arrow.right.circle.fill | blue | programmed | Weight: 0.50 | cube.fill | orange | Analytical Engine | false | "_s));

  // Copies are plain text, values whole however they are shown.
  QGuiApplication::clipboard()->setText(u"before"_s);
  shown->copyId();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(ada.id.toString()));
  // The index is the sorted row's, and the copy holds all 1,001 characters, not the shown cut.
  shown->copyMetadataValue(2);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString(1'001, u'v'));
}

// A node the database does not have (deleted since the list read it, or an unreadable
// database): the page shows what the list knew of it, with no connections.
TEST_F(NodeDetailViewModelTest, ANodeMissingFromTheDatabaseKeepsAUsablePage) {
  // The summary is present but empty, rather than absent.
  const GraphNode gone = node("gone.txt", NodeType::Document, "", {});
  // This node was never written to the store, so the load finds no edges for it.
  auto shown = page(gone);
  EXPECT_EQ(shown->label(), "gone.txt");
  EXPECT_EQ(shown->typeLabel(), "Document");
  EXPECT_FALSE(shown->showsSummary());  // an empty summary has no block
  EXPECT_FALSE(shown->hasMetadata());
  EXPECT_EQ(shown->connectionCountText(), "0 connections");
  EXPECT_FALSE(shown->hasRelationships());
  EXPECT_EQ(shown->relationships()->rowCount(), 0);
}

}  // namespace
}  // namespace mindloom
