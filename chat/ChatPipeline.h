#pragma once

#include <QObject>
#include <vector>

#include "chat/ChatGeneration.h"

namespace mindloom {

// Runs the chat answers of the application: each ChatGeneration from its start to its end,
// whichever screen started it and whether or not any screen still shows it, and at most one per
// conversation at a time, so that two answers never write into one conversation.
//
// Main thread only. Created by the composition root; the services must outlive it.
class ChatPipeline : public QObject {
  Q_OBJECT

 public:
  explicit ChatPipeline(const ChatGeneration::Services& services, QObject* parent = nullptr);
  // Stops the generations still running (stopAll) and deletes them.
  ~ChatPipeline() override;

  // A new generation for the request, not started yet: the caller connects to it, then calls
  // its start(). Null when the request's conversation has a generation running already. The
  // pipeline owns it and deletes it after it has ended.
  ChatGeneration* createGeneration(ChatGeneration::Request request);

  // The generation running for the conversation, or null.
  ChatGeneration* runningGeneration(const ChatSession* session) const;

  // Asks every running generation to stop (ChatGeneration::stop), for the application to
  // quit: each model call ends within one decoding step, so whoever owns its thread (the
  // worker pool, the chat-model loader) can wait for it. Returns at once.
  void stopAll();

 private:
  const ChatGeneration::Services m_services;
  std::vector<ChatGeneration*> m_running;  // children
};

}  // namespace mindloom
