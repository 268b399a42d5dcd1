#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "model/GraphNode.h"

namespace mindloom {

class GraphQueries;
class NodeDetailViewModel;
class NodeListModel;

// The paged node list of a knowledge base, in two modes chosen by the search text alone:
// - browse (no text): one page at a time from the graph database, which applies the type
//   filter, limit and offset, with the page's connection counts from one more read;
// - search (some text): after a 300 ms pause in typing, every node whose label or summary
//   holds the text, read once, chunks and other types dropped, and paged in memory; only the
//   visible page's connection counts are read.
// It publishes the rows, the range and page texts, the state of the pager and what the empty
// and loading states show, and opens the node detail page of a chosen row.
//
// A result that a newer request has superseded (a page, a search, a page's counts) is dropped.
// A page or a search that could not be read is not shown as an empty one: the empty state then
// says that the nodes could not be read, and why (readFailure), until a read succeeds.
//
// Main thread only. Made by KnowledgeBaseDetailViewModel, which makes a new one whenever its
// node count or the number of its node kinds changes (so search, filter and page start over);
// the queries must outlive it.
class KnowledgeBaseListViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("browser/NodeDetailViewModel.h")
  Q_MOC_INCLUDE("browser/NodeListModel.h")
  QML_UNCREATABLE("made by the knowledge-base screen")
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
  Q_PROPERTY(TypeFilter typeFilter READ typeFilter WRITE setTypeFilter NOTIFY typeFilterChanged)
  // "All (<n>)", "Document (<n>)", "Entity (<n>)", in the order of TypeFilter.
  Q_PROPERTY(QStringList typeFilterLabels READ typeFilterLabels NOTIFY countsChanged)
  Q_PROPERTY(int pageSize READ pageSize WRITE setPageSize NOTIFY pageSizeChanged)
  // "25 items", "50 items", "100 items", "200 items": the page sizes the menu offers.
  Q_PROPERTY(QStringList pageSizeLabels READ pageSizeLabels CONSTANT)
  // The page size as an index into pageSizeLabels; -1 for a size the menu does not offer.
  Q_PROPERTY(int pageSizeIndex READ pageSizeIndex WRITE setPageSizeIndex NOTIFY pageSizeChanged)
  // Zero-based.
  Q_PROPERTY(int currentPage READ currentPage WRITE setCurrentPage NOTIFY listChanged)
  Q_PROPERTY(bool isSearchMode READ isSearchMode NOTIFY searchTextChanged)
  Q_PROPERTY(bool isSearching READ isSearching NOTIFY isSearchingChanged)
  Q_PROPERTY(bool isLoadingPage READ isLoadingPage NOTIFY isLoadingPageChanged)
  Q_PROPERTY(int totalCount READ totalCount NOTIFY listChanged)
  Q_PROPERTY(int totalPages READ totalPages NOTIFY listChanged)
  // "101–120 of 120", or "0 items".
  Q_PROPERTY(QString rangeText READ rangeText NOTIFY listChanged)
  // "3 in search, 57 total" while a search finds fewer than all nodes; empty otherwise.
  Q_PROPERTY(QString searchCountText READ searchCountText NOTIFY listChanged)
  // "Page 3 / 3".
  Q_PROPERTY(QString pageText READ pageText NOTIFY listChanged)
  Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY listChanged)
  Q_PROPERTY(bool canGoForward READ canGoForward NOTIFY listChanged)
  Q_PROPERTY(Content content READ content NOTIFY contentChanged)
  // The empty state's symbol, title and hint (the hint only in search mode, or why the nodes
  // could not be read).
  Q_PROPERTY(QString emptySymbol READ emptySymbol NOTIFY emptyStateChanged)
  Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY emptyStateChanged)
  Q_PROPERTY(QString emptyHint READ emptyHint NOTIFY emptyStateChanged)
  // Why the last page or search could not be read, as the user is told
  // (platform::describeForUser); empty when it was read.
  Q_PROPERTY(QString readFailure READ readFailure NOTIFY emptyStateChanged)
  Q_PROPERTY(mindloom::NodeListModel* nodes READ nodes CONSTANT)
  // The page of the chosen node while it is open; null otherwise.
  Q_PROPERTY(mindloom::NodeDetailViewModel* selectedNode READ selectedNode NOTIFY selectedNodeChanged)

 public:
  enum class TypeFilter { All, Document, Entity };
  Q_ENUM(TypeFilter)
  // What the content area shows.
  enum class Content { EmptyState, Loading, List };
  Q_ENUM(Content)

  static constexpr int kDefaultPageSize = 50;
  static constexpr int kPageSizes[] = {25, 50, 100, 200};
  static constexpr int kSearchDelayMilliseconds = 300;
  static constexpr const char* kUnreadableTitle = "The nodes could not be read";

  // `nodeCount` and `typeCounts` (no chunk entry) are the screen's counts.
  KnowledgeBaseListViewModel(GraphQueries& queries, const Uuid& knowledgeBaseId, std::int64_t nodeCount,
                             std::map<NodeType, std::int64_t> typeCounts, QObject* parent = nullptr);
  ~KnowledgeBaseListViewModel() override;

  // The screen's counts changed without changing what identifies this list.
  void setCounts(std::int64_t nodeCount, std::map<NodeType, std::int64_t> typeCounts);

  const QString& searchText() const { return m_searchText; }
  void setSearchText(const QString& text);
  TypeFilter typeFilter() const;
  void setTypeFilter(TypeFilter filter);
  QStringList typeFilterLabels() const;
  int pageSize() const { return m_pageSize; }
  void setPageSize(int size);
  QStringList pageSizeLabels() const;
  int pageSizeIndex() const;
  void setPageSizeIndex(int index);
  int currentPage() const { return m_currentPage; }
  void setCurrentPage(int page);
  bool isSearchMode() const { return !m_searchText.isEmpty(); }
  bool isSearching() const { return m_isSearching; }
  bool isLoadingPage() const { return m_isLoadingPage; }
  int totalCount() const;
  int totalPages() const;
  QString rangeText() const;
  QString searchCountText() const;
  QString pageText() const;
  bool canGoBack() const;
  bool canGoForward() const;
  Content content() const;
  QString emptySymbol() const;
  QString emptyTitle() const;
  QString emptyHint() const;
  const QString& readFailure() const { return m_readFailure; }
  NodeListModel* nodes() const { return m_rows; }
  NodeDetailViewModel* selectedNode() const { return m_selectedNode; }

  // The list came on screen: reads its first page unless a search is under way.
  Q_INVOKABLE void appear();
  // The list left the screen: a search still waiting or running is dropped.
  Q_INVOKABLE void disappear();
  // The clear button: back to browsing from the first page.
  Q_INVOKABLE void clearSearch();
  Q_INVOKABLE void goBack();
  Q_INVOKABLE void goForward();
  // A row was clicked: opens its node's detail page.
  Q_INVOKABLE void selectNode(int row);
  Q_INVOKABLE void closeNode();
  // A row's folder button.
  Q_INVOKABLE void revealFile(int row) const;

 signals:
  void searchTextChanged();
  void typeFilterChanged();
  void countsChanged();
  void pageSizeChanged();
  void isSearchingChanged();
  void isLoadingPageChanged();
  // The rows, the page, the totals or the texts about them may have changed.
  void listChanged();
  void contentChanged();
  void emptyStateChanged();
  void selectedNodeChanged();
  // The detail page's "View in Graph", after the page has closed.
  void switchToGraphRequested();

 private:
  std::optional<NodeType> selectedType() const;
  static int pageCount(std::int64_t count, int pageSize);
  // Shows the rows of the current page, in either mode.
  void showCurrentPage();
  // Reads the page in browse mode; clears it without a read when there is nothing to read.
  void loadPage();
  void performSearch();
  void runSearch();
  void applySearchResults(std::vector<GraphNode> results);
  // Search mode: shows the visible slice of the results and reads its connection counts.
  void loadPageConnectionCounts();
  void cancelSearch();
  void setIsSearching(bool searching);
  void setIsLoadingPage(bool loading);
  void setReadFailure(const std::string& failure);
  // Puts the displayed nodes into the rows.
  void showRows(std::vector<GraphNode> nodes, std::map<Uuid, std::int64_t> counts);
  std::vector<GraphNode> searchPageSlice() const;
  void announceListChange();

  GraphQueries& m_queries;
  const Uuid m_knowledgeBaseId;
  std::int64_t m_nodeCount;
  std::map<NodeType, std::int64_t> m_typeCounts;

  QString m_searchText;
  std::optional<NodeType> m_selectedType;
  int m_pageSize = kDefaultPageSize;
  int m_currentPage = 0;
  // The whole result of the last search, chunks and other types dropped.
  std::vector<GraphNode> m_filteredNodes;
  // The page last read in browse mode.
  std::vector<GraphNode> m_currentPageNodes;
  // The connection counts of the nodes on the visible page, in either mode.
  std::map<Uuid, std::int64_t> m_currentPageCounts;
  bool m_isSearching = false;
  bool m_isLoadingPage = false;
  QString m_readFailure;
  Content m_content = Content::EmptyState;
  QTimer m_searchDelay;  // the pause in typing before a search reaches the store
  // Each request takes a new number; a result carrying an older one is dropped.
  quint64 m_searchGeneration = 0;
  quint64 m_pageGeneration = 0;
  quint64 m_countsGeneration = 0;
  NodeListModel* const m_rows;                    // child
  NodeDetailViewModel* m_selectedNode = nullptr;  // child while open
};

}  // namespace mindloom
