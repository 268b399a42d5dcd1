/*
 * Hashes a navigation mode by folding its case number into a zero seed, then folding in the case's
 * payload through a visitor; Search adds nothing beyond its case number.
 */
#include "app/NavigationMode.h"

namespace mindloom {
namespace {

struct PayloadHash {
  std::size_t& seed;
  void operator()(const NavigationMode::Chat& chat) const { platform::hashCombine(seed, chat.id); }
  void operator()(const NavigationMode::ChatSession& session) const {
    platform::hashCombine(seed, session.id);
  }
  void operator()(const NavigationMode::Search&) const {}
  void operator()(const NavigationMode::KnowledgeBase& knowledgeBase) const {
    platform::hashCombine(seed, knowledgeBase.record);
  }
};

}  // namespace
}  // namespace mindloom

std::size_t std::hash<mindloom::NavigationMode>::operator()(
    const mindloom::NavigationMode& mode) const noexcept {
  std::size_t seed = 0;
  // The case number comes first, so a Chat and a ChatSession with one id hash apart.
  mindloom::platform::hashCombine(seed, mode.value.index());
  std::visit(mindloom::PayloadHash{seed}, mode.value);
  return seed;
}
