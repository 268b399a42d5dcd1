#pragma once

// Private to platform/inference: how the threads of a parallel loop share out its work items.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

namespace mindloom::platform::inference::detail {

// One thread's share of the work items of a loop, [front, back), tagged with the loop it
// belongs to: (loop << 32) | (back << 16) | front. Its owner takes items from the front and
// threads that have run out take them from the back, each with one compare-and-swap on this
// word, so the threads of a loop do not all contend for one counter. A thread that takes from
// the back takes half of what is left, as a compare-and-swap on a word another thread uses
// costs about as much as a small item, and makes them its own share's items (refill), so that
// they can be taken from it in turn should it be delayed. The first thread to take from a
// share in a loop sets it up, so whoever starts the loop need not write every thread's cache
// line first; a thread still looking at an earlier loop finds the tag moved on and takes
// nothing. Loop numbers wrap around and compare by their difference, so a share's tag must
// stay within 2^31 loops of the loop that takes from it: a share made at loop 0 serves loops
// 1 to 2^31 unless it is taken from meanwhile. The pool's threads each take from their own
// share in every loop they see, which keeps their tags close. A cache line each.
class alignas(64) WorkShare {
 public:
  static constexpr std::int64_t kMaxItems = 0xFFFF;

  // Claims up to `count` items from the front, or half of those left (at least one) from the
  // back, of this share, whose items in `loop` are [front, back): returns the first item
  // claimed and sets `end` past the last, or returns -1 when the share of `loop` is used up or
  // `loop` is over.
  std::int64_t takeFront(std::uint32_t loop, std::int64_t front, std::int64_t back, std::int64_t count,
                         std::int64_t& end) {
    return take(loop, front, back, true, count, end);
  }
  std::int64_t takeBack(std::uint32_t loop, std::int64_t front, std::int64_t back, std::int64_t& end) {
    return take(loop, front, back, false, 0, end);  // the count is the half taken from the back
  }

  // Sets the share up for `loop` as items [first, back) with a plain store rather than a
  // compare-and-swap, which on x86 would wait for the stores before it to reach the other cores.
  // Only by its owner, before any other thread can know of `loop`, and once every earlier loop
  // has used the share up: no other thread then writes the word (one still looking at an earlier
  // loop finds it used up, or tagged with `loop` and so over for it).
  void start(std::uint32_t loop, std::int64_t first, std::int64_t back) {
    m_word.store(std::uint64_t{loop} << 32 | static_cast<std::uint64_t>(back) << 16 |
                     static_cast<std::uint64_t>(first),
                 std::memory_order_relaxed);
  }

  // Makes items [first, end) of `loop`, taken from another share, this share's items, to be
  // taken as its own are. Only by its owner, once takeFront found its share of `loop` used up;
  // false when `loop` is over.
  bool refill(std::uint32_t loop, std::int64_t first, std::int64_t end) {
    std::uint64_t word = m_word.load(std::memory_order_acquire);
    for (;;) {
      if (static_cast<std::uint32_t>(word >> 32) != loop) return false;
      const std::uint64_t refilled = std::uint64_t{loop} << 32 | static_cast<std::uint64_t>(end) << 16 |
                                     static_cast<std::uint64_t>(first);
      if (m_word.compare_exchange_weak(word, refilled, std::memory_order_acq_rel, std::memory_order_acquire))
        return true;
    }
  }

 private:
  std::int64_t take(std::uint32_t loop, std::int64_t front, std::int64_t back, bool fromFront,
                    std::int64_t count, std::int64_t& end) {
    std::uint64_t word = m_word.load(std::memory_order_acquire);
    for (;;) {
      const auto tag = static_cast<std::uint32_t>(word >> 32);
      // A share still tagged with an earlier loop is set up and taken from in one exchange.
      std::uint64_t current = word;
      if (tag != loop) {
        if (static_cast<std::int32_t>(loop - tag) < 0) return -1;  // a later loop: `loop` is over
        current = std::uint64_t{loop} << 32 | static_cast<std::uint64_t>(back) << 16 |
                  static_cast<std::uint64_t>(front);
      }
      const std::uint64_t first = current & 0xFFFFu, last = (current >> 16) & 0xFFFFu;
      if (first >= last) {
        if (current == word) return -1;
        // An empty share (none of its own items) is marked as of this loop all the same, so a
        // thread of an earlier loop that still looks at it takes nothing.
        if (!m_word.compare_exchange_weak(word, current, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
          continue;
        return -1;
      }
      const std::uint64_t left = last - first;
      const std::uint64_t taken = fromFront ? std::min(static_cast<std::uint64_t>(count), left)
                                            : std::max<std::uint64_t>(1, left / 2);
      const std::uint64_t rest = fromFront ? current + taken : current - (taken << 16);
      if (m_word.compare_exchange_weak(word, rest, std::memory_order_acq_rel, std::memory_order_acquire)) {
        end = static_cast<std::int64_t>(fromFront ? first + taken : last);
        return static_cast<std::int64_t>(fromFront ? first : last - taken);
      }
    }
  }

  std::atomic<std::uint64_t> m_word{0};
};

// Works through the items of one loop as thread `own` of `shareCount`: its own share from the
// front, `count` items at a time, and once that is used up, half of what is left in another
// share, made its own (WorkShare::refill), until every share is used up. bounds(share) gives a
// share's items in the loop as {front, back}; run(first, end) runs items [first, end).
template <typename Bounds, typename Run>
void workThrough(WorkShare* shares, std::int64_t shareCount, std::int64_t own, std::uint32_t loop,
                 std::int64_t count, const Bounds& bounds, const Run& run) {
  const auto [ownFront, ownBack] = bounds(own);
  for (bool took = true; took;) {
    for (std::int64_t first, end; (first = shares[own].takeFront(loop, ownFront, ownBack, count, end)) >= 0;)
      run(first, end);
    took = false;
    for (std::int64_t k = 1; k < shareCount && !took; ++k) {
      const std::int64_t other = (own + k) % shareCount;
      const auto [front, back] = bounds(other);
      std::int64_t first, end;
      if ((first = shares[other].takeBack(loop, front, back, end)) < 0) continue;
      took = true;
      if (!shares[own].refill(loop, first, end)) run(first, end);
    }
  }
}

}  // namespace mindloom::platform::inference::detail
