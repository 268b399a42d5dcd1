#include "app/AppServices.h"

#include <gmock/gmock.h>

#include <QFuture>
#include <QTest>

#include "app/QmlValues.h"
#include "chat/ChatViewModel.h"
#include "model/ChatHistoryStore.h"
#include "model/ChatMessage.h"
#include "model/ChatSession.h"
#include "model/KnowledgeBaseManager.h"
#include "runtime/MLXLLMLoader.h"
#include "tests/app/AppTestSupport.h"

namespace mindloom {
namespace {

using namespace Qt::Literals::StringLiterals;
using testing::AppTestEnvironment;

// The chat road through the services as the application wires them: the keyword model and the
// answers of the chat model on disk, the search tool over the knowledge base's vector store
// (whose embedding model the hub does not serve, so its search finds nothing) and the chat
// history.
TEST(AppServicesTest, TheChatPipelineAnswersWithTheApplicationsServices) {
  AppTestEnvironment environment;
  environment.installModel();
  AppServices services(environment.options());
  services.chatModelLoader().setCurrentModelId(testing::catalogChatModel().id);
  QFuture<KnowledgeBaseMetadata> created = services.knowledgeBases().createKnowledgeBase("Notes");
  ASSERT_TRUE(QTest::qWaitFor([&] { return created.isFinished(); }));

  ChatViewModel chat(services.knowledgeBases(), services.chatHistory(), services.chatPipeline());
  chat.setKnowledgeBaseSelected(toQUuid(created.result().id), true);
  chat.setInputMessage(u"What is in my notes?"_s);
  chat.sendMessage();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !chat.isGenerating(); }, 120'000));

  EXPECT_FALSE(chat.hasErrorMessage()) << chat.errorMessage().toStdString();
  EXPECT_FALSE(chat.showModelNotDownloadedAlert());
  EXPECT_EQ(chat.searchResults()->rowCount(), 0);
  const QString answer = chat.messages()->index(1).data(ChatMessageListModel::ContentRole).toString();
  EXPECT_FALSE(answer.isEmpty());
  EXPECT_EQ(chat.currentSession()->messages().back()->contentText(), answer);
  EXPECT_EQ(services.chatHistory().sessions().size(), 1u);
}

}  // namespace
}  // namespace mindloom
