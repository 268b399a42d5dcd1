#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>

namespace mindloom {

class ChatHistoryStore;
class ChatPipeline;
class ChatViewModel;
class KBToolService;
class KnowledgeBaseManager;
class SearchViewModel;

// What the chat and search screens use of the application's services, handed to them as one
// value: each screen asks it for its view model, which lives as long as the screen. A request
// for the settings window from any chat screen comes out of settingsRequested.
//
// Main thread only. The services must outlive it and every view model it made.
class ChatScreenServices : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")
  Q_MOC_INCLUDE("chat/ChatViewModel.h")
  Q_MOC_INCLUDE("chat/SearchViewModel.h")

 public:
  ChatScreenServices(KnowledgeBaseManager& knowledgeBases, ChatHistoryStore& chatHistory,
                     ChatPipeline& pipeline, KBToolService& searchTool, QObject* parent = nullptr);

  // A new chat screen's state, deleted with `screen` (its QObject parent).
  Q_INVOKABLE mindloom::ChatViewModel* createChatViewModel(QObject* screen);
  // A new search screen's state, deleted with `screen`.
  Q_INVOKABLE mindloom::SearchViewModel* createSearchViewModel(QObject* screen);

 signals:
  void settingsRequested();

 private:
  KnowledgeBaseManager& m_knowledgeBases;
  ChatHistoryStore& m_chatHistory;
  ChatPipeline& m_pipeline;
  KBToolService& m_searchTool;
};

}  // namespace mindloom
