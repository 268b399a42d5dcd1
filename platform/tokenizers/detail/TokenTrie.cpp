#include "platform/tokenizers/detail/TokenTrie.h"

#include <algorithm>
#include <utility>

namespace mindloom::platform::tokenizers::detail {
namespace {

thread_local std::uint64_t t_steps = 0;

}  // namespace

TokenTrie::TokenTrie(const TokenIds& vocabulary) {
  std::vector<std::pair<std::string_view, std::int32_t>> entries;
  entries.reserve(vocabulary.size());
  for (const auto& [token, id] : vocabulary)
    if (!token.empty() && token.size() <= kMaxTokenBytes) entries.emplace_back(token, id);
  // Byte order (std::string_view compares as unsigned bytes), so that each node's children
  // come out in the order of their labels and the entries under a node are one range.
  std::sort(entries.begin(), entries.end());

  // Each node stands for the range of sorted entries that start with its bytes; nodes are
  // made breadth first, so a node's children are appended together when it is reached.
  struct Range {
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t depth;
  };
  std::vector<Range> ranges = {{0, static_cast<std::uint32_t>(entries.size()), 0}};
  m_labels.push_back(0);  // the root is reached by no byte
  m_ids.push_back(-1);
  for (std::size_t node = 0; node < ranges.size(); ++node) {
    const Range range = ranges[node];
    m_firstChild.push_back(static_cast<std::uint32_t>(ranges.size()));
    std::uint32_t entry = range.begin;
    if (entry < range.end && entries[entry].first.size() == range.depth)
      m_ids[node] = entries[entry++].second;
    while (entry < range.end) {
      const char label = entries[entry].first[range.depth];
      std::uint32_t end = entry + 1;
      while (end < range.end && entries[end].first[range.depth] == label) ++end;
      ranges.push_back({entry, end, range.depth + 1});
      m_labels.push_back(static_cast<unsigned char>(label));
      m_ids.push_back(-1);
      entry = end;
    }
  }
  m_firstChild.push_back(static_cast<std::uint32_t>(ranges.size()));
}

TokenTrie::Node TokenTrie::descend(Node node, std::string_view bytes) const {
  for (const char byte : bytes) {
    if (node == kNoNode) break;
    node = child(node, byte);
  }
  return node;
}

std::uint64_t TokenTrie::stepsOnThisThread() { return t_steps; }

void TokenTrie::countSteps(std::uint64_t steps) { t_steps += steps; }

}  // namespace mindloom::platform::tokenizers::detail
