#pragma once

#include <QtQml/qqmlregistration.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariantMap>
#include <optional>
#include <vector>

#include "chat/KnowledgeBaseSelectionModel.h"
#include "chat/SearchResultListModel.h"
#include "model/SearchResult.h"

namespace mindloom {

class KBToolService;
class KnowledgeBaseManager;

// The search screen's state and operations: a query searched as typed (trimmed), without the
// language model, in the chosen knowledge bases through the knowledge-base search tool, 20 hits
// at most; the hits stay until the next search replaces them.
//
// Main thread only; the search runs on the worker pool. The services must outlive it.
class SearchViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the home view")

  Q_PROPERTY(QString searchQuery READ searchQuery WRITE setSearchQuery NOTIFY searchQueryChanged)
  Q_PROPERTY(mindloom::SearchResultListModel* searchResults READ searchResults CONSTANT)
  Q_PROPERTY(bool isSearching READ isSearching NOTIFY isSearchingChanged)
  // The error view and the "Search Error" alert: shown while hasSearchError.
  Q_PROPERTY(bool hasSearchError READ hasSearchError NOTIFY searchErrorChanged)
  Q_PROPERTY(QString searchError READ searchError NOTIFY searchErrorChanged)
  Q_PROPERTY(mindloom::KnowledgeBaseSelectionModel* knowledgeBases READ knowledgeBases CONSTANT)
  // May hold ids of knowledge bases deleted since they were chosen; they still count below.
  Q_PROPERTY(QList<QUuid> selectedKnowledgeBaseIds READ selectedKnowledgeBaseIdList NOTIFY
                 selectedKnowledgeBaseIdsChanged)
  // "Select All": unless as many ids are chosen as knowledge bases are registered.
  Q_PROPERTY(bool canSelectAll READ canSelectAll NOTIFY selectionButtonsChanged)
  // "Deselect All": while some id is chosen.
  Q_PROPERTY(bool canDeselectAll READ canDeselectAll NOTIFY selectionButtonsChanged)
  // The search button and Return: something typed (blanks count) and no search running.
  Q_PROPERTY(bool canSearch READ canSearch NOTIFY canSearchChanged)
  Q_PROPERTY(ContentView contentView READ contentView NOTIFY contentViewChanged)
  // The hit whose detail sheet is open (the roles of SearchResultListModel as keys); empty
  // when none.
  Q_PROPERTY(QVariantMap selectedResult READ selectedResult NOTIFY selectedResultChanged)
  Q_PROPERTY(bool hasSelectedResult READ hasSelectedResult NOTIFY selectedResultChanged)

 public:
  // What the content area shows: a spinner only while searching with nothing to show, the
  // error while there is one, "No Results Found" for a typed query without hits (also before
  // any search), the hits, else the invitation to search.
  enum class ContentView { Searching, Error, NoResults, Results, Empty };
  Q_ENUM(ContentView)

  static constexpr std::int64_t kResultCount = 20;
  static constexpr const char* kNoSelectionText = "Please select at least one knowledge base";

  SearchViewModel(KnowledgeBaseManager& knowledgeBases, KBToolService& searchTool, QObject* parent = nullptr);
  ~SearchViewModel() override;

  const QString& searchQuery() const { return m_searchQuery; }
  void setSearchQuery(const QString& query);
  SearchResultListModel* searchResults() const { return m_searchResults; }
  bool isSearching() const { return m_isSearching; }
  bool hasSearchError() const { return m_searchError.has_value(); }
  QString searchError() const { return m_searchError.value_or(QString()); }
  KnowledgeBaseSelectionModel* knowledgeBases() const { return m_knowledgeBaseRows; }
  const std::vector<Uuid>& selectedKnowledgeBaseIds() const { return m_selectedKnowledgeBaseIds; }
  QList<QUuid> selectedKnowledgeBaseIdList() const;
  bool canSelectAll() const;
  bool canDeselectAll() const { return !m_selectedKnowledgeBaseIds.empty(); }
  bool canSearch() const { return !m_searchQuery.isEmpty() && !m_isSearching; }
  ContentView contentView() const;
  QVariantMap selectedResult() const;
  bool hasSelectedResult() const { return m_selectedResult.has_value(); }

  // The search button and Return. A query that is empty once trimmed does nothing; with no
  // knowledge base chosen the error says so. Otherwise the error clears and the search runs;
  // the hits shown stay until its hits replace them, or stay when it fails (its error is
  // shown). A newer search supersedes one still running.
  Q_INVOKABLE void performSearch();
  // A chip: chooses or unchooses the knowledge base. Searches nothing.
  Q_INVOKABLE void toggleKnowledgeBase(const QUuid& knowledgeBaseId);
  Q_INVOKABLE void selectAll();
  Q_INVOKABLE void deselectAll();
  // "Retry" of the error view: clears the error and searches nothing.
  Q_INVOKABLE void retry();
  // The alert's "OK" (and any other way of closing it).
  Q_INVOKABLE void dismissError();
  // Opens the detail sheet of a row of searchResults; closes it.
  Q_INVOKABLE void selectResult(int row);
  Q_INVOKABLE void clearSelectedResult();

 signals:
  void searchQueryChanged();
  void isSearchingChanged();
  void searchErrorChanged();
  void selectedKnowledgeBaseIdsChanged();
  void selectionButtonsChanged();
  void canSearchChanged();
  void contentViewChanged();
  void selectedResultChanged();

 private:
  // Runs `change` and emits the signals of the derived properties it changed.
  template <typename Change>
  void update(Change&& change);
  void setSelection(std::vector<Uuid> selection);

  KnowledgeBaseManager& m_knowledgeBases;
  KBToolService& m_searchTool;
  SearchResultListModel* const m_searchResults;            // child
  KnowledgeBaseSelectionModel* const m_knowledgeBaseRows;  // child
  QString m_searchQuery;
  bool m_isSearching = false;
  std::optional<QString> m_searchError;
  std::vector<Uuid> m_selectedKnowledgeBaseIds;  // in the order chosen
  std::optional<SearchResult> m_selectedResult;
  quint64 m_generation = 0;  // of the latest search; older results are dropped
};

}  // namespace mindloom
