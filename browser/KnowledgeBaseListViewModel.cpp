/*
 * Drives a paged node list in two modes, switched by whether the search text is empty. Browsing
 * reads each page from GraphQueries with the type filter, limit and offset. Searching waits on a
 * single-shot timer, reads all matches once, filters them in memory and reads connection counts
 * only for the visible slice. Every setter resets or clamps m_currentPage, then goes through
 * loadPage, performSearch or showCurrentPage, and each of these ends in announceListChange. Async
 * results arrive through onMainThread callbacks that compare a captured generation number with the
 * current one, so only the newest page, search or count read is applied; a chosen row opens a
 * child NodeDetailViewModel.
 */
#include "browser/KnowledgeBaseListViewModel.h"

#include <algorithm>

#include "browser/GraphQueries.h"
#include "browser/NodeDetailViewModel.h"
#include "browser/NodeListModel.h"
#include "platform/async/MainThreadResult.h"
#include "platform/desktop/FileReveal.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using namespace Qt::Literals::StringLiterals;
using platform::async::onMainThread;
using platform::qtcore::toQString;

KnowledgeBaseListViewModel::KnowledgeBaseListViewModel(GraphQueries& queries, const Uuid& knowledgeBaseId,
                                                       std::int64_t nodeCount,
                                                       std::map<NodeType, std::int64_t> typeCounts,
                                                       QObject* parent)
    : QObject(parent),
      m_queries(queries),
      m_knowledgeBaseId(knowledgeBaseId),
      m_nodeCount(nodeCount),
      m_typeCounts(std::move(typeCounts)),
      m_rows(new NodeListModel(this)) {
  // The timer fires once per start, so restarting it on each keystroke runs runSearch only after
  // typing pauses for kSearchDelayMilliseconds.
  m_searchDelay.setSingleShot(true);
  m_searchDelay.setInterval(kSearchDelayMilliseconds);
  connect(&m_searchDelay, &QTimer::timeout, this, &KnowledgeBaseListViewModel::runSearch);
  // Seeds the cached content so the first announceListChange compares against what the view
  // already shows instead of the EmptyState default.
  m_content = content();
}

KnowledgeBaseListViewModel::~KnowledgeBaseListViewModel() = default;

void KnowledgeBaseListViewModel::setCounts(std::int64_t nodeCount,
                                           std::map<NodeType, std::int64_t> typeCounts) {
  // Identical counts emit nothing, so a view bound to the labels and totals is not refreshed for
  // no change.
  if (m_nodeCount == nodeCount && m_typeCounts == typeCounts) return;
  m_nodeCount = nodeCount;
  m_typeCounts = std::move(typeCounts);
  emit countsChanged();
  // Totals, page count and range text all read the counts, so they are announced too; the current
  // page is left as it is.
  announceListChange();
}

// ---- Search text, type filter, page size and page

void KnowledgeBaseListViewModel::setSearchText(const QString& text) {
  if (m_searchText == text) return;
  m_searchText = text;
  emit searchTextChanged();
  // The empty state's symbol, title and hint differ between browse and search, so they follow the
  // text.
  emit emptyStateChanged();
  // A new text starts from the first page, so a browse read uses offset 0 and a search shows its
  // first slice.
  m_currentPage = 0;
  if (isSearchMode()) {
    performSearch();
  } else {
    loadPage();
  }
  announceListChange();
}

std::optional<NodeType> KnowledgeBaseListViewModel::selectedType() const { return m_selectedType; }

KnowledgeBaseListViewModel::TypeFilter KnowledgeBaseListViewModel::typeFilter() const {
  if (!m_selectedType) return TypeFilter::All;
  // Any type other than Entity reads as Document, which holds because setTypeFilter only ever
  // stores those two.
  return *m_selectedType == NodeType::Entity ? TypeFilter::Entity : TypeFilter::Document;
}

void KnowledgeBaseListViewModel::setTypeFilter(TypeFilter filter) {
  if (typeFilter() == filter) return;
  switch (filter) {
    case TypeFilter::All:
      m_selectedType.reset();
      break;
    case TypeFilter::Document:
      m_selectedType = NodeType::Document;
      break;
    case TypeFilter::Entity:
      m_selectedType = NodeType::Entity;
      break;
  }
  emit typeFilterChanged();
  // Like a new search text, a new filter starts from page 0; in search mode the held results are
  // searched again so the filter is applied to fresh results.
  m_currentPage = 0;
  if (isSearchMode()) {
    performSearch();
  } else {
    loadPage();
  }
  announceListChange();
}

QStringList KnowledgeBaseListViewModel::typeFilterLabels() const {
  // A type missing from the map counts as 0, so the label reads "Document (0)" rather than
  // failing.
  const auto count = [this](NodeType type) {
    const auto entry = m_typeCounts.find(type);
    return entry == m_typeCounts.end() ? std::int64_t{0} : entry->second;
  };
  return {u"All ("_s + QString::number(m_nodeCount) + u')',
          u"Document ("_s + QString::number(count(NodeType::Document)) + u')',
          u"Entity ("_s + QString::number(count(NodeType::Entity)) + u')'};
}

void KnowledgeBaseListViewModel::setPageSize(int size) {
  if (m_pageSize == size) return;
  m_pageSize = size;
  emit pageSizeChanged();
  // Keeps the page inside the new page count: with 120 nodes on page 4 at size 25, moving to size
  // 200 gives pageCount 1, so the page becomes min(4, 0) = 0.
  m_currentPage = std::min(m_currentPage, std::max(pageCount(totalCount(), m_pageSize) - 1, 0));
  showCurrentPage();
}

int KnowledgeBaseListViewModel::pageSizeIndex() const {
  // Size 100 is found at index 2; a size not in kPageSizes, such as 30, gives -1.
  const auto found = std::find(std::begin(kPageSizes), std::end(kPageSizes), m_pageSize);
  return found == std::end(kPageSizes) ? -1 : static_cast<int>(found - std::begin(kPageSizes));
}

void KnowledgeBaseListViewModel::setPageSizeIndex(int index) {
  // An index outside the menu is ignored and the size stays as it is.
  if (index >= 0 && index < static_cast<int>(std::size(kPageSizes))) setPageSize(kPageSizes[index]);
}

QStringList KnowledgeBaseListViewModel::pageSizeLabels() const {
  QStringList labels;
  for (int size : kPageSizes) labels << QString::number(size) + u" items"_s;
  return labels;
}

void KnowledgeBaseListViewModel::setCurrentPage(int page) {
  // Clamps before comparing, so asking for page 9 of 3 lands on page 2, and does nothing when that
  // is already current.
  page = std::clamp(page, 0, totalPages() - 1);
  if (m_currentPage == page) return;
  m_currentPage = page;
  showCurrentPage();
}

// The rows of the current page: a search's page comes from the results it holds, and needs only
// its connection counts read; a browsed page is read whole.
void KnowledgeBaseListViewModel::showCurrentPage() {
  if (isSearchMode()) {
    loadPageConnectionCounts();
  } else {
    loadPage();
  }
  announceListChange();
}

void KnowledgeBaseListViewModel::goBack() {
  if (canGoBack()) setCurrentPage(m_currentPage - 1);
}

void KnowledgeBaseListViewModel::goForward() {
  if (canGoForward()) setCurrentPage(m_currentPage + 1);
}

// ---- What the list shows

int KnowledgeBaseListViewModel::pageCount(std::int64_t count, int pageSize) {
  // An empty list or a non-positive size still counts as one page, so the pager reads "Page 1 /
  // 1". Otherwise it rounds up: 120 nodes at size 50 give (120 + 49) / 50 = 3.
  if (count <= 0 || pageSize <= 0) return 1;
  return static_cast<int>((count + pageSize - 1) / pageSize);
}

int KnowledgeBaseListViewModel::totalCount() const {
  // In search mode the total is the held result after filtering, not the screen's counts.
  if (isSearchMode()) return static_cast<int>(m_filteredNodes.size());
  if (!m_selectedType) return static_cast<int>(m_nodeCount);
  const auto count = m_typeCounts.find(*m_selectedType);
  return count == m_typeCounts.end() ? 0 : static_cast<int>(count->second);
}

int KnowledgeBaseListViewModel::totalPages() const { return pageCount(totalCount(), m_pageSize); }

QString KnowledgeBaseListViewModel::rangeText() const {
  const std::int64_t total = totalCount();
  if (total == 0) return u"0 items"_s;
  // Page index 2 at size 50 with 120 nodes gives first = 101 and last = min(120, 150) = 120, so
  // "101–120 of 120".
  const std::int64_t first = std::int64_t{m_currentPage} * m_pageSize + 1;
  const std::int64_t last = std::min(total, (std::int64_t{m_currentPage} + 1) * m_pageSize);
  return QString::number(first) + u'\u2013' + QString::number(last) + u" of "_s + QString::number(total);
}

QString KnowledgeBaseListViewModel::searchCountText() const {
  // Empty while browsing, and also when the search matched every node, e.g. 57 of 57.
  if (!isSearchMode() || totalCount() >= m_nodeCount) return {};
  return QString::number(totalCount()) + u" in search, "_s + QString::number(m_nodeCount) + u" total"_s;
}

QString KnowledgeBaseListViewModel::pageText() const {
  return u"Page "_s + QString::number(m_currentPage + 1) + u" / "_s + QString::number(totalPages());
}

// With no nodes both pager buttons are off, whatever page is stored.
bool KnowledgeBaseListViewModel::canGoBack() const { return m_currentPage > 0 && totalCount() != 0; }

bool KnowledgeBaseListViewModel::canGoForward() const {
  return m_currentPage < totalPages() - 1 && totalCount() != 0;
}

KnowledgeBaseListViewModel::Content KnowledgeBaseListViewModel::content() const {
  // A failed read shows as the empty state until a newer read is under way.
  const bool unreadable = !m_readFailure.isEmpty() && !m_isLoadingPage;
  // While a search runs the list stays up even with no results yet, so the previous result is not
  // replaced by the empty state mid-search.
  if ((totalCount() == 0 || unreadable) && !m_isSearching) return Content::EmptyState;
  // The loading state shows only in browse mode and only when no earlier rows remain to show
  // during the read.
  if (m_isLoadingPage && m_rows->rowCount() == 0 && !isSearchMode()) return Content::Loading;
  return Content::List;
}

QString KnowledgeBaseListViewModel::emptySymbol() const {
  // A read failure takes precedence over the search and browse wording in the symbol, title and
  // hint.
  if (!m_readFailure.isEmpty()) return u"exclamationmark.triangle"_s;
  return isSearchMode() ? u"magnifyingglass"_s : u"list.bullet.rectangle"_s;
}

QString KnowledgeBaseListViewModel::emptyTitle() const {
  if (!m_readFailure.isEmpty()) return QString::fromUtf8(kUnreadableTitle);
  return isSearchMode() ? u"No matching nodes found"_s : u"No nodes"_s;
}

QString KnowledgeBaseListViewModel::emptyHint() const {
  if (!m_readFailure.isEmpty()) return m_readFailure;
  return isSearchMode() ? u"Try different search terms or adjust filters"_s : QString();
}

// listChanged is sent every time; contentChanged only when content() differs from the last one
// announced, kept in m_content.
void KnowledgeBaseListViewModel::announceListChange() {
  emit listChanged();
  const Content now = content();
  if (now == m_content) return;
  m_content = now;
  emit contentChanged();
}

void KnowledgeBaseListViewModel::showRows(std::vector<GraphNode> nodes, std::map<Uuid, std::int64_t> counts) {
  m_rows->reset(std::move(nodes), std::move(counts));
  announceListChange();
}

std::vector<GraphNode> KnowledgeBaseListViewModel::searchPageSlice() const {
  // Gives an empty slice for no results or a non-positive size. At page 1, size 25 and 30 results,
  // start is 25 and end is min(50, 30) = 30, so 5 nodes.
  if (m_filteredNodes.empty() || m_pageSize <= 0) return {};
  const std::size_t start = static_cast<std::size_t>(m_currentPage) * static_cast<std::size_t>(m_pageSize);
  if (start >= m_filteredNodes.size()) return {};
  const std::size_t end = std::min(start + static_cast<std::size_t>(m_pageSize), m_filteredNodes.size());
  return {m_filteredNodes.begin() + static_cast<std::ptrdiff_t>(start),
          m_filteredNodes.begin() + static_cast<std::ptrdiff_t>(end)};
}

// ---- Reads

void KnowledgeBaseListViewModel::appear() {
  // In search mode the held results are kept, so coming back does not read anything.
  if (!isSearchMode()) loadPage();
}

void KnowledgeBaseListViewModel::disappear() {
  // Stopping the timer and bumping the search generation drops both a waiting and a running
  // search.
  cancelSearch();
  setIsSearching(false);
}

void KnowledgeBaseListViewModel::clearSearch() {
  // An empty text switches to browsing and reads page 0; if the text was already empty this
  // returns at once and only the cancel below has an effect.
  setSearchText(QString());
  cancelSearch();
  setIsSearching(false);
}

void KnowledgeBaseListViewModel::loadPage() {
  cancelSearch();
  setIsSearching(false);
  ++m_countsGeneration;  // counts of a search page no longer belong here
  const quint64 generation = ++m_pageGeneration;
  // With a total of 0, e.g. the Entity filter when no entities exist, no read is made and the list
  // is cleared below.
  if (totalCount() > 0 && m_pageSize > 0) {
    // The read starts first, so the worker runs while the main thread redraws the list.
    const std::int64_t offset = std::int64_t{m_currentPage} * m_pageSize;
    // Page index 2 at size 50 reads from offset 100; the store applies the type filter, so
    // totalCount must match the selected type.
    onMainThread(m_queries.nodesPage(m_knowledgeBaseId, m_selectedType, m_pageSize, offset), this,
                 [this, generation](GraphQueries::NodesPage page) {
                   if (generation != m_pageGeneration) return;  // a newer read superseded this one
                   m_currentPageNodes = std::move(page.nodes);
                   m_currentPageCounts = std::move(page.connectionCounts);
                   setReadFailure(page.readFailure);
                   setIsLoadingPage(false);
                   showRows(m_currentPageNodes, m_currentPageCounts);
                 });
    setIsLoadingPage(true);
    // The rows of the last page read stay until the new one arrives. Where the list shows them
    // already (a page turn), it is left as it is: a reset with the same rows would only make a
    // view rebuild them once more before the new page resets it again.
    if (m_rows->nodes() == m_currentPageNodes)
      announceListChange();
    else
      showRows(m_currentPageNodes, m_currentPageCounts);
    return;
  }
  // The held page and its counts are cleared too, so a later page turn does not show them again.
  m_currentPageNodes.clear();
  m_currentPageCounts.clear();
  setReadFailure({});       // nothing was read, so nothing failed
  setIsLoadingPage(false);  // a read still under way was for another page
  showRows({}, {});
}

void KnowledgeBaseListViewModel::performSearch() {
  cancelSearch();
  // With no text left, searching falls back to browsing from page 0.
  if (!isSearchMode()) {
    m_currentPage = 0;
    loadPage();
    return;
  }
  // Set before the timer starts, so content() keeps the list shown instead of the empty state
  // during the pause.
  setIsSearching(true);
  // Until the search answers, the previous search's result shows from its first page.
  loadPageConnectionCounts();
  m_searchDelay.start();  // every keystroke starts the pause again
}

void KnowledgeBaseListViewModel::runSearch() {
  // The number is read, not bumped: cancelSearch bumps it, so any later keystroke, page read or
  // disappear makes this result stale.
  const quint64 generation = m_searchGeneration;
  // The text as it is now, not as it was when the pause began.
  onMainThread(m_queries.searchNodes(m_knowledgeBaseId, m_searchText.toStdString()), this,
               [this, generation](GraphQueries::FoundNodes found) {
                 if (generation != m_searchGeneration) return;         // cancelled, or a newer search started
                 // Chunks are always dropped; other types are dropped only while a type is
                 // selected.
                 const std::optional<NodeType> type = m_selectedType;  // the filter as it is now
                 std::erase_if(found.nodes, [type](const GraphNode& node) {
                   return node.type == NodeType::Chunk || (type && node.type != *type);
                 });
                 // An empty failure text clears a previous failure, so a successful search hides
                 // the unreadable state.
                 setReadFailure(found.readFailure);
                 applySearchResults(std::move(found.nodes));
               });
}

void KnowledgeBaseListViewModel::applySearchResults(std::vector<GraphNode> results) {
  m_filteredNodes = std::move(results);
  const int pages =
      m_filteredNodes.empty() ? 1 : pageCount(static_cast<std::int64_t>(m_filteredNodes.size()), m_pageSize);
  // Results that shrink keep the page in range: page 3 with 30 results at size 25 gives 2 pages,
  // so page 1.
  m_currentPage = std::min(m_currentPage, std::max(pages - 1, 0));
  setIsSearching(false);
  loadPageConnectionCounts();
}

void KnowledgeBaseListViewModel::loadPageConnectionCounts() {
  std::vector<GraphNode> displayed = searchPageSlice();
  // Bumped even when nothing is read, so counts still under way for an earlier slice are dropped.
  const quint64 generation = ++m_countsGeneration;
  if (displayed.empty()) {
    m_currentPageCounts.clear();
    showRows({}, {});
    return;
  }
  std::vector<Uuid> ids;
  ids.reserve(displayed.size());
  for (const GraphNode& node : displayed) ids.push_back(node.id);
  // The slice shows at once with the counts held so far, which are keyed by id and replaced when
  // the new read answers.
  showRows(std::move(displayed), m_currentPageCounts);
  onMainThread(m_queries.connectionCounts(m_knowledgeBaseId, std::move(ids)), this,
               [this, generation](std::map<Uuid, std::int64_t> counts) {
                 if (generation != m_countsGeneration) return;
                 // A copy is kept so that a later redraw of the same slice, e.g. at the start of
                 // the next search, still has its counts.
                 m_currentPageCounts = counts;
                 m_rows->setConnectionCounts(std::move(counts));
               });
}

void KnowledgeBaseListViewModel::cancelSearch() {
  // Bumping the generation also invalidates a search already sent to the store, not only one still
  // waiting on the timer.
  m_searchDelay.stop();
  ++m_searchGeneration;
}

// These setters announce only on a real change, so repeated calls from the read paths do not flood
// the view with signals.
void KnowledgeBaseListViewModel::setIsSearching(bool searching) {
  if (m_isSearching == searching) return;
  m_isSearching = searching;
  emit isSearchingChanged();
  announceListChange();
}

void KnowledgeBaseListViewModel::setReadFailure(const std::string& failure) {
  const QString text = toQString(failure);
  if (m_readFailure == text) return;
  m_readFailure = text;
  emit emptyStateChanged();
  announceListChange();
}

void KnowledgeBaseListViewModel::setIsLoadingPage(bool loading) {
  if (m_isLoadingPage == loading) return;
  m_isLoadingPage = loading;
  emit isLoadingPageChanged();
  announceListChange();
}

// ---- Rows

void KnowledgeBaseListViewModel::selectNode(int row) {
  // A row outside the model is ignored; any open detail page is closed first, so at most one is
  // open.
  if (row < 0 || row >= m_rows->rowCount()) return;
  closeNode();
  m_selectedNode = new NodeDetailViewModel(m_queries, m_knowledgeBaseId,
                                           m_rows->nodes()[static_cast<std::size_t>(row)], this);
  connect(m_selectedNode, &NodeDetailViewModel::closeRequested, this, &KnowledgeBaseListViewModel::closeNode);
  // The detail page closes before the switch is asked for, so the graph view is not shown with a
  // detail page still open.
  connect(m_selectedNode, &NodeDetailViewModel::viewInGraphRequested, this, [this] {
    closeNode();
    emit switchToGraphRequested();
  });
  emit selectedNodeChanged();
}

void KnowledgeBaseListViewModel::closeNode() {
  if (!m_selectedNode) return;
  // The member is nulled before the signal so that a handler of selectedNodeChanged already sees
  // no open page.
  NodeDetailViewModel* closed = std::exchange(m_selectedNode, nullptr);
  emit selectedNodeChanged();
  closed->deleteLater();  // it may be the sender of the close
}

void KnowledgeBaseListViewModel::revealFile(int row) const {
  if (row < 0 || row >= m_rows->rowCount()) return;
  // Only a node whose metadata has a "filePath" entry is revealed; any other row's button does
  // nothing.
  const auto& metadata = m_rows->nodes()[static_cast<std::size_t>(row)].metadata.value;
  const auto path = metadata.find("filePath");
  if (path != metadata.end()) platform::desktop::revealFile(toQString(path->second));
}

}  // namespace mindloom
