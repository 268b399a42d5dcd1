/*
 * Owns the chat generations as child objects and tracks the live ones in m_running.
 * createGeneration adds each new one, its ended signal removes it and schedules its deletion, and
 * runningGeneration searches the list by session.
 */
#include "chat/ChatPipeline.h"

#include <algorithm>

namespace mindloom {

ChatPipeline::ChatPipeline(const ChatGeneration::Services& services, QObject* parent)
    : QObject(parent), m_services(services) {}

ChatPipeline::~ChatPipeline() { stopAll(); }

void ChatPipeline::stopAll() {
  for (ChatGeneration* generation : m_running) generation->stop();
}

ChatGeneration* ChatPipeline::createGeneration(ChatGeneration::Request request) {
  // A request without a session is never refused.
  if (request.session && runningGeneration(request.session)) return nullptr;
  auto* generation = new ChatGeneration(m_services, std::move(request), this);
  m_running.push_back(generation);
  connect(generation, &ChatGeneration::ended, this, [this, generation] {
    // Erased first, so that runningGeneration can no longer return it.
    std::erase(m_running, generation);
    // Later, so that the other receivers of its last signals are done with it.
    generation->deleteLater();
  });
  return generation;
}

ChatGeneration* ChatPipeline::runningGeneration(const ChatSession* session) const {
  const auto found =
      std::find_if(m_running.begin(), m_running.end(), [session](const ChatGeneration* generation) {
        // Checking isRunning also skips one that is still listed but has stopped running.
        return generation->isRunning() && generation->session() == session;
      });
  return found == m_running.end() ? nullptr : *found;
}

}  // namespace mindloom
