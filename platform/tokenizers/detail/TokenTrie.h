#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/tokenizers/detail/Utf8.h"

namespace mindloom::platform::tokenizers::detail {

// The entries of a vocabulary as a byte trie, so that a model finds every entry that starts
// at one place of a text in a single walk forward from there, rather than by looking up the
// text's prefixes one length at a time (each lookup hashing the whole prefix again).
//
// Only entries of at most kMaxTokenBytes bytes are held. A walk therefore steps over at most
// that many bytes, and a search that starts one walk per byte of a text does at most
// kMaxTokenBytes steps per byte, whatever the file's vocabulary. Real vocabularies stay well
// below the bound (their longest entries, runs of spaces, are 256 bytes); a longer entry is
// never matched in text, though its id still decodes.
//
// Immutable after construction; any number of threads may walk it at once.
class TokenTrie {
 public:
  static constexpr std::size_t kMaxTokenBytes = 1024;

  // A position in the trie: the entries' common prefix of the bytes walked so far.
  using Node = std::uint32_t;
  static constexpr Node kRoot = 0;
  static constexpr Node kNoNode = UINT32_MAX;

  // Holds the entries of `vocabulary` that are not empty and not longer than kMaxTokenBytes.
  explicit TokenTrie(const TokenIds& vocabulary);
  TokenTrie() : TokenTrie(TokenIds{}) {}

  // The node after `node` and then `byte`; kNoNode when no held entry continues that way.
  Node child(Node node, char byte) const {
    const auto first = m_labels.begin() + m_firstChild[node];
    const auto last = m_labels.begin() + m_firstChild[node + 1];
    const auto label = static_cast<unsigned char>(byte);
    const auto found = std::lower_bound(first, last, label);
    return found != last && *found == label ? static_cast<Node>(found - m_labels.begin()) : kNoNode;
  }
  // The id of the entry that ends at `node`; -1 when the bytes walked are no entry.
  std::int32_t id(Node node) const { return m_ids[node]; }
  // The node reached from `node` over all of `bytes`; kNoNode when no held entry continues so.
  Node descend(Node node, std::string_view bytes) const;

  // The bytes that walks on this thread have stepped over since the thread started, for tests
  // that check a search's work stays within the bound above. Searches add their steps once a
  // call.
  static std::uint64_t stepsOnThisThread();
  static void countSteps(std::uint64_t steps);

 private:
  // Nodes are numbered breadth first, so the children of a node are consecutive and the
  // children of `node` are the nodes from m_firstChild[node] up to m_firstChild[node + 1].
  std::vector<std::uint32_t> m_firstChild;  // (nodes + 1)
  std::vector<unsigned char> m_labels;      // (nodes) the byte that leads to each node
  std::vector<std::int32_t> m_ids;          // (nodes) the entry ending there, or -1
};

}  // namespace mindloom::platform::tokenizers::detail
