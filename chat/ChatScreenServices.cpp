#include "chat/ChatScreenServices.h"

#include <QQmlEngine>

#include "chat/ChatViewModel.h"
#include "chat/SearchViewModel.h"

namespace mindloom {

ChatScreenServices::ChatScreenServices(KnowledgeBaseManager& knowledgeBases, ChatHistoryStore& chatHistory,
                                       ChatPipeline& pipeline, KBToolService& searchTool, QObject* parent)
    : QObject(parent),
      m_knowledgeBases(knowledgeBases),
      m_chatHistory(chatHistory),
      m_pipeline(pipeline),
      m_searchTool(searchTool) {}

// The screen owns what is made for it: an object handed to QML from a method would otherwise
// belong to the JavaScript collector.
ChatViewModel* ChatScreenServices::createChatViewModel(QObject* screen) {
  auto* viewModel = new ChatViewModel(m_knowledgeBases, m_chatHistory, m_pipeline, screen);
  QQmlEngine::setObjectOwnership(viewModel, QQmlEngine::CppOwnership);
  connect(viewModel, &ChatViewModel::settingsRequested, this, &ChatScreenServices::settingsRequested);
  return viewModel;
}

SearchViewModel* ChatScreenServices::createSearchViewModel(QObject* screen) {
  auto* viewModel = new SearchViewModel(m_knowledgeBases, m_searchTool, screen);
  QQmlEngine::setObjectOwnership(viewModel, QQmlEngine::CppOwnership);
  return viewModel;
}

}  // namespace mindloom
