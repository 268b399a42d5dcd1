/*
 * Tests SearchViewModel against scripted services. The fixture registers two knowledge bases and a
 * scripted vector search whose hits repeat the query with falling scores. The search() helper sets
 * the query, starts the search and runs the event loop until isSearching clears. The tests cover
 * query trimming, the 20-result cap, which content view is shown, keeping earlier hits during a
 * search and after a failed one, the selection buttons, and the detail sheet's copy of a hit. A
 * test that must watch a search still running blocks the scripted search on a std::latch, which
 * works only because the search runs off the test's thread.
 */
#include "chat/SearchViewModel.h"

#include <gmock/gmock.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <latch>

#include "platform/desktop/QmlValues.h"
#include "tests/chat/ChatTestSupport.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using platform::desktop::toQUuid;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ContentView = SearchViewModel::ContentView;
using Hits = testing::ScriptedVectorSearch::Hits;

class SearchViewModelTest : public ::testing::Test {
 protected:
  SearchViewModelTest() {
    // Each query yields m_hitCount hits reading "query 0", "query 1" and so on, scored 0.9, 0.89
    // and so on. The count is atomic because the search callback reads it on another thread.
    m_services.vectorSearch().hits = [this](const std::string& query, const KnowledgeBaseMetadata&) {
      Hits hits;
      for (int index = 0; index < m_hitCount; ++index)
        hits.push_back({Uuid::random(), query + " " + std::to_string(index), 0.9 - 0.01 * index});
      return hits;
    };
  }
  // Contents are read in model order, so the assertions check the ranking as well as which hits
  // are present.
  std::vector<std::string> shownContents() const {
    std::vector<std::string> texts;
    for (const SearchResult& result : m_viewModel.searchResults()->results()) texts.push_back(result.content);
    return texts;
  }
  void search(const QString& query) {
    m_viewModel.setSearchQuery(query);
    m_viewModel.performSearch();
    // qWaitFor keeps processing events so the outcome can be delivered back. The assertion fails
    // if searching has not stopped by the default timeout.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_viewModel.isSearching(); }));
  }

  testing::ChatServices m_services;
  // Members start up in declaration order, so both knowledge bases exist before the view model is
  // constructed.
  KnowledgeBaseMetadata m_cats = m_services.createKnowledgeBase("Cats");
  KnowledgeBaseMetadata m_dogs = m_services.createKnowledgeBase("Dogs");
  std::atomic<int> m_hitCount = 2;
  SearchViewModel m_viewModel{m_services.registry(), m_services.searchTool()};
  // Both testers watch their models for the whole life of the fixture and abort on any
  // inconsistent signal.
  QAbstractItemModelTester m_resultsTester{m_viewModel.searchResults(),
                                           QAbstractItemModelTester::FailureReportingMode::Fatal};
  QAbstractItemModelTester m_knowledgeBasesTester{m_viewModel.knowledgeBases(),
                                                  QAbstractItemModelTester::FailureReportingMode::Fatal};
};

// The view starts Empty. The query's surrounding whitespace is trimmed before the call, and only
// the toggled base is searched.
TEST_F(SearchViewModelTest, SearchesTheTrimmedQueryInTheChosenKnowledgeBases) {
  EXPECT_EQ(m_viewModel.contentView(), ContentView::Empty);
  m_viewModel.toggleKnowledgeBase(toQUuid(m_dogs.id));
  search(u"  cats\n"_s);

  const auto calls = m_services.vectorSearch().calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].query, "cats");
  EXPECT_EQ(calls[0].knowledgeBaseId, m_dogs.id);
  EXPECT_EQ(calls[0].numResults, 60);  // 20 results, three candidates each
  EXPECT_THAT(shownContents(), ElementsAre("cats 0", "cats 1"));
  EXPECT_EQ(m_viewModel.contentView(), ContentView::Results);
  EXPECT_FALSE(m_viewModel.hasSearchError());

  // At most 20, as the tool ranked them.
  m_hitCount = 30;
  // With 30 hits available, only the first 20 are shown.
  search(u"dogs"_s);
  EXPECT_THAT(shownContents(), SizeIs(20));
}

// A whitespace-only query enables the button, yet performSearch returns without searching or
// setting an error. Once a query is set, the view is NoResults rather than Empty.
TEST_F(SearchViewModelTest, ABlankQueryOrNoChoiceSearchesNothing) {
  m_viewModel.setSearchQuery(u"   "_s);
  EXPECT_TRUE(m_viewModel.canSearch());  // the raw text is not empty
  EXPECT_EQ(m_viewModel.contentView(), ContentView::NoResults);
  m_viewModel.performSearch();
  EXPECT_FALSE(m_viewModel.isSearching());
  EXPECT_FALSE(m_viewModel.hasSearchError());

  m_viewModel.setSearchQuery(u"cats"_s);
  // A real query with no chosen base sets the error straight away, without starting a search.
  m_viewModel.performSearch();
  EXPECT_FALSE(m_viewModel.isSearching());
  EXPECT_EQ(m_viewModel.searchError(), u"Please select at least one knowledge base"_s);
  EXPECT_EQ(m_viewModel.contentView(), ContentView::Error);
  m_viewModel.retry();  // clears the error, searches nothing
  EXPECT_FALSE(m_viewModel.hasSearchError());
  EXPECT_EQ(m_viewModel.contentView(), ContentView::NoResults);
  EXPECT_THAT(m_services.vectorSearch().calls(), IsEmpty());
}

TEST_F(SearchViewModelTest, EarlierHitsStayWhileASearchRunsAndWhenItFails) {
  m_viewModel.toggleKnowledgeBase(toQUuid(m_cats.id));
  search(u"cats"_s);
  ASSERT_THAT(shownContents(), ElementsAre("cats 0", "cats 1"));

  // A search that waits in the vector store: the old hits stay, only the button is busy.
  std::latch release(1);
  // The latch holds the callback on the worker thread until count_down, so the test can inspect
  // the state while the search is still running.
  m_services.vectorSearch().hits = [&](const std::string& query, const KnowledgeBaseMetadata&) {
    release.wait();
    return Hits{{Uuid::random(), query, 0.5}};
  };
  m_viewModel.setSearchQuery(u"mats"_s);
  m_viewModel.performSearch();
  EXPECT_TRUE(m_viewModel.isSearching());
  EXPECT_FALSE(m_viewModel.canSearch());
  EXPECT_EQ(m_viewModel.contentView(), ContentView::Results);
  EXPECT_THAT(shownContents(), ElementsAre("cats 0", "cats 1"));
  release.count_down();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !m_viewModel.isSearching(); }));
  EXPECT_THAT(shownContents(), ElementsAre("mats"));

  // Every chosen knowledge base deleted meanwhile: the tool's error, the hits kept behind it.
  m_services.deleteKnowledgeBase(m_cats);
  // The deleted base's id stays chosen, so the search still reaches the tool. The tool's own
  // message differs from the view model's message in the previous test.
  search(u"cats"_s);
  EXPECT_EQ(m_viewModel.searchError(), u"No knowledge base selected"_s);
  EXPECT_EQ(m_viewModel.contentView(), ContentView::Error);
  m_viewModel.dismissError();
  // Dismissing the error brings back the hits that were kept.
  EXPECT_EQ(m_viewModel.contentView(), ContentView::Results);
  EXPECT_THAT(shownContents(), ElementsAre("mats"));
}

// The first search, with nothing to show yet: the spinner view, until its hits (or their
// absence) arrive.
TEST_F(SearchViewModelTest, TheFirstSearchShowsTheSpinnerThenItsOutcome) {
  // Each pass builds a new view model with no earlier hits, so the Searching view appears. With
  // zero hits the count text still reads "0 results found".
  for (const int hitCount : {2, 0}) {
    SCOPED_TRACE(hitCount);
    SearchViewModel viewModel(m_services.registry(), m_services.searchTool());
    viewModel.toggleKnowledgeBase(toQUuid(m_cats.id));
    std::latch release(1);
    m_services.vectorSearch().hits = [&](const std::string& query, const KnowledgeBaseMetadata&) {
      release.wait();
      return hitCount ? Hits{{Uuid::random(), query, 0.5}, {Uuid::random(), query + "!", 0.4}} : Hits{};
    };
    viewModel.setSearchQuery(u"cats"_s);
    viewModel.performSearch();
    EXPECT_EQ(viewModel.contentView(), ContentView::Searching);
    release.count_down();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !viewModel.isSearching(); }));
    EXPECT_EQ(viewModel.contentView(), hitCount ? ContentView::Results : ContentView::NoResults);
    EXPECT_EQ(viewModel.searchResults()->countText(), hitCount ? u"2 results found"_s : u"0 results found"_s);
  }
}

TEST_F(SearchViewModelTest, SelectAllAndDeselectAllFollowTheCounts) {
  // The steps below change the buttons five times: select all, the deletion, deselect all and two
  // toggles. The spy expects exactly five emissions.
  QSignalSpy buttons(&m_viewModel, &SearchViewModel::selectionButtonsChanged);
  EXPECT_TRUE(m_viewModel.canSelectAll());
  EXPECT_FALSE(m_viewModel.canDeselectAll());
  m_viewModel.selectAll();
  EXPECT_THAT(m_viewModel.selectedKnowledgeBaseIds(), ElementsAre(m_cats.id, m_dogs.id));
  EXPECT_FALSE(m_viewModel.canSelectAll());
  EXPECT_TRUE(m_viewModel.canDeselectAll());
  EXPECT_EQ(m_viewModel.knowledgeBases()->index(1).data(KnowledgeBaseSelectionModel::IsSelectedRole), true);

  // A deleted knowledge base still counts among the chosen: two chosen, one registered.
  m_services.deleteKnowledgeBase(m_dogs);
  EXPECT_EQ(m_viewModel.knowledgeBases()->rowCount(), 1);
  EXPECT_TRUE(m_viewModel.canSelectAll());
  m_viewModel.deselectAll();
  EXPECT_FALSE(m_viewModel.canDeselectAll());
  // After deselect-all, toggling the one remaining registered base chooses every registered base,
  // which disables select-all.
  m_viewModel.toggleKnowledgeBase(toQUuid(m_cats.id));
  EXPECT_FALSE(m_viewModel.canSelectAll());
  m_viewModel.toggleKnowledgeBase(toQUuid(m_cats.id));
  EXPECT_THAT(m_viewModel.selectedKnowledgeBaseIds(), IsEmpty());
  EXPECT_EQ(buttons.count(), 5);
  EXPECT_THAT(m_services.vectorSearch().calls(), IsEmpty());  // choosing searches nothing
}

TEST_F(SearchViewModelTest, AHitsDetailSheetKeepsItsHitWhenTheListChanges) {
  m_viewModel.toggleKnowledgeBase(toQUuid(m_cats.id));
  search(u"cats"_s);
  // The selected hit is kept apart from the list, so the next search replaces the list while the
  // sheet still shows "cats 0" with similarity 0.9.
  m_viewModel.selectResult(0);
  search(u"dogs"_s);
  EXPECT_EQ(m_viewModel.selectedResult().value(u"content"_s).toString(), u"cats 0"_s);
  EXPECT_EQ(m_viewModel.selectedResult().value(u"similarity"_s).toDouble(), 0.9);
  m_viewModel.clearSelectedResult();
  EXPECT_FALSE(m_viewModel.hasSelectedResult());
  EXPECT_TRUE(m_viewModel.selectedResult().isEmpty());
}

}  // namespace
}  // namespace mindloom
