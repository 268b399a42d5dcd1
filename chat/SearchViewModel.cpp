/*
 * Holds the search screen's state and runs its searches. A search copies the trimmed query, the
 * chosen ids and a snapshot of the registry to a worker. Its hits or error come back on the main
 * thread and are dropped if a newer search started meanwhile. Every change to the fields behind
 * canSearch, the two selection buttons or contentView goes through update, so each of those
 * properties signals only when its value actually flips. The row model of knowledge bases is kept
 * in step with the registry and with the chosen ids.
 */
#include "chat/SearchViewModel.h"

#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include "chat/KBToolService.h"
#include "model/KnowledgeBaseManager.h"
#include "platform/async/MainThreadResult.h"
#include "platform/base/ErrorDescription.h"
#include "platform/base/UnicodeTrim.h"
#include "platform/desktop/QmlValues.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using platform::describe;
using platform::desktop::fromQUuid;
using platform::desktop::toQUuid;

SearchViewModel::SearchViewModel(KnowledgeBaseManager& knowledgeBases, KBToolService& searchTool,
                                 QObject* parent)
    : QObject(parent),
      m_knowledgeBases(knowledgeBases),
      m_searchTool(searchTool),
      m_searchResults(new SearchResultListModel(this)),
      m_knowledgeBaseRows(new KnowledgeBaseSelectionModel(this)) {
  // Rows are filled before the connection, so the first announced change finds them already built.
  m_knowledgeBaseRows->reset(m_knowledgeBases.knowledgeBases());
  // The reset goes through update because canSelectAll counts rows, and a new row count can flip
  // the selection buttons.
  connect(&m_knowledgeBases, &KnowledgeBaseManager::knowledgeBasesChanged, this,
          [this] { update([this] { m_knowledgeBaseRows->reset(m_knowledgeBases.knowledgeBases()); }); });
}

SearchViewModel::~SearchViewModel() = default;

template <typename Change>
void SearchViewModel::update(Change&& change) {
  // Snapshots of every derived property, compared after the change; for example, a query going
  // from "" to "a" with no search running turns canSearch from false to true and emits once.
  const bool couldSearch = canSearch();
  const bool couldSelectAll = canSelectAll();
  const bool couldDeselectAll = canDeselectAll();
  const ContentView shown = contentView();
  change();
  if (canSearch() != couldSearch) emit canSearchChanged();
  if (canSelectAll() != couldSelectAll || canDeselectAll() != couldDeselectAll)
    emit selectionButtonsChanged();
  if (contentView() != shown) emit contentViewChanged();
}

// ---- Properties

void SearchViewModel::setSearchQuery(const QString& query) {
  // Setting the same text again emits nothing.
  if (m_searchQuery == query) return;
  // Only canSearch and contentView can move here: a non-empty query with no hits turns the Empty
  // view into NoResults.
  update([&] { m_searchQuery = query; });
  emit searchQueryChanged();
}

QList<QUuid> SearchViewModel::selectedKnowledgeBaseIdList() const {
  QList<QUuid> ids;
  for (const Uuid& id : m_selectedKnowledgeBaseIds) ids.push_back(toQUuid(id));
  return ids;
}

bool SearchViewModel::canSelectAll() const {
  // The rows, not the registry: when the registry announces a change it has changed already.
  return m_selectedKnowledgeBaseIds.size() != static_cast<std::size_t>(m_knowledgeBaseRows->rowCount());
}

SearchViewModel::ContentView SearchViewModel::contentView() const {
  const bool noHits = m_searchResults->results().empty();
  if (m_isSearching && noHits) return ContentView::Searching;
  if (m_searchError) return ContentView::Error;
  if (noHits && !m_searchQuery.isEmpty()) return ContentView::NoResults;
  if (!noHits) return ContentView::Results;
  return ContentView::Empty;
}

QVariantMap SearchViewModel::selectedResult() const {
  return m_selectedResult ? SearchResultListModel::toVariantMap(*m_selectedResult) : QVariantMap();
}

// ---- The search

void SearchViewModel::performSearch() {
  const std::string typed = m_searchQuery.toStdString();
  // Trimming happens only here; canSearch counts blanks, so "   " enables the button but starts no
  // search.
  const std::string query(platform::trimmed(typed, platform::TrimSet::WhitespaceAndNewlines));
  if (query.empty()) return;
  if (m_selectedKnowledgeBaseIds.empty()) {
    // No search starts and isSearching is left as it was.
    update([this] { m_searchError = kNoSelectionText; });
    emit searchErrorChanged();
    return;
  }
  const bool hadError = m_searchError.has_value();
  const bool wasSearching = m_isSearching;
  update([this] {
    m_isSearching = true;
    m_searchError.reset();
  });
  // A search replacing one still running was already searching, so it does not emit again.
  if (!wasSearching) emit isSearchingChanged();
  if (hadError) emit searchErrorChanged();

  // Each search takes the next number, and only the callbacks carrying the latest number touch the
  // state.
  const quint64 generation = ++m_generation;
  // The worker gets copies of the ids and the registry, so choosing other bases after the start
  // does not change this search; the tool is held by reference.
  platform::async::onMainThread(
      QtConcurrent::run([&tool = m_searchTool, query, ids = m_selectedKnowledgeBaseIds,
                         knowledgeBases = m_knowledgeBases.knowledgeBases()] {
        return tool.search(query, ids, knowledgeBases, kResultCount);
      }),
      this,
      [this, generation](std::vector<SearchResult> results) {
        if (generation != m_generation) return;  // a newer search superseded this one
        update([&] {
          m_searchResults->reset(std::move(results));
          m_isSearching = false;
        });
        // isSearching is always true here, having been set by the search this generation belongs
        // to.
        emit isSearchingChanged();
      },
      [this, generation](std::exception_ptr error) {
        if (generation != m_generation) return;  // a newer search superseded this one
        update([&] {
          m_searchError = platform::qtcore::toQString(describe(error));
          m_isSearching = false;
        });
        emit searchErrorChanged();
        emit isSearchingChanged();
      });
}

// ---- The choice of knowledge bases

void SearchViewModel::setSelection(std::vector<Uuid> selection) {
  // The comparison includes order, so the same ids chosen in another order count as a change.
  if (m_selectedKnowledgeBaseIds == selection) return;
  update([&] {
    m_selectedKnowledgeBaseIds = std::move(selection);
    // The row model is updated inside update, so the button states are compared after it has the
    // new selection.
    m_knowledgeBaseRows->setSelection(m_selectedKnowledgeBaseIds);
  });
  emit selectedKnowledgeBaseIdsChanged();
}

void SearchViewModel::toggleKnowledgeBase(const QUuid& knowledgeBaseId) {
  const Uuid id = fromQUuid(knowledgeBaseId);
  std::vector<Uuid> selection = m_selectedKnowledgeBaseIds;
  // Choosing an id appends it to the end; choosing it again removes it.
  const auto found = std::find(selection.begin(), selection.end(), id);
  if (found == selection.end())
    selection.push_back(id);
  else
    selection.erase(found);
  setSelection(std::move(selection));
}

void SearchViewModel::selectAll() {
  std::vector<Uuid> all;
  // Ids come from the registry in its order, so ids of deleted bases that were still chosen are
  // dropped.
  for (const KnowledgeBaseMetadata& knowledgeBase : m_knowledgeBases.knowledgeBases())
    all.push_back(knowledgeBase.id);
  setSelection(std::move(all));
}

void SearchViewModel::deselectAll() { setSelection({}); }

// ---- Error, detail sheet

void SearchViewModel::retry() { dismissError(); }

void SearchViewModel::dismissError() {
  // With no error present, nothing changes and nothing is emitted.
  if (!m_searchError) return;
  update([this] { m_searchError.reset(); });
  emit searchErrorChanged();
}

void SearchViewModel::selectResult(int row) {
  const auto& results = m_searchResults->results();
  // Rows outside the list are ignored and leave the open sheet as it is.
  if (row < 0 || static_cast<std::size_t>(row) >= results.size()) return;
  // The sheet gets its own copy of the hit, so a later search replacing the rows leaves the open
  // sheet unchanged.
  m_selectedResult = results[static_cast<std::size_t>(row)];
  emit selectedResultChanged();
}

void SearchViewModel::clearSelectedResult() {
  if (!m_selectedResult) return;
  m_selectedResult.reset();
  emit selectedResultChanged();
}

}  // namespace mindloom
