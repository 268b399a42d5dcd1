/*
 * Checks the batch helpers concurrentCompactMap, concurrentCompactMapThrowing,
 * orderedConcurrentMap, concurrentForEach and chunked on integer inputs built by numbers. The
 * bound on concurrency is measured by counting how many transforms are in flight at once, and
 * latches force the bound to be reached. The tests also cover empty input and non-positive limits,
 * dropping of nullopt results, and input order kept when elements finish out of order. They check
 * that one element's exception reaches the caller and how input splits into fixed-size pieces.
 */
#include "vectorstore/ConcurrentBatch.h"

#include <gmock/gmock.h>

#include <latch>
#include <numeric>
#include <stdexcept>

namespace semblant {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Returns 0 to count-1 in order, so numbers(3) is {0, 1, 2} and a count of 0 gives an empty
// vector.
std::vector<int> numbers(int count) {
  std::vector<int> values(static_cast<std::size_t>(count));
  std::iota(values.begin(), values.end(), 0);
  return values;
}

// Counts the elements in work and remembers the most at once.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void enter() {
    // Raises most with a compare-and-swap loop. On failure compare_exchange_weak reloads seen, so
    // the loop ends once most already holds at least current or the swap succeeds. A plain store
    // could lower a larger value another thread had just written.
    const int current = ++now;
    int seen = most.load();
    while (current > seen && !most.compare_exchange_weak(seen, current)) {
    }
  }
  void leave() { --now; }
};

TEST(ConcurrentBatchTest, NeverExceedsTheLimitAndReachesIt) {
  // Each limit runs over 200 elements, far more than the bound, so the helper must queue work
  // instead of starting it all.
  for (const int limit : {1, 4, 50}) {
    SCOPED_TRACE(limit);
    InFlight inFlight;
    // The first `limit` elements meet at the latch, so the call only returns if that many run
    // at once; every element checks the bound.
    std::latch together(limit);
    const auto values = numbers(200);
    const auto results = concurrentCompactMap(values, limit, [&](int value) -> std::optional<int> {
      inFlight.enter();
      // The first limit elements block until limit of them have arrived. If the helper never ran
      // that many at once the call would hang, so the equality on most below proves the bound was
      // reached and never exceeded.
      if (value < limit) together.arrive_and_wait();
      inFlight.leave();
      return value;
    });
    EXPECT_EQ(results.size(), 200u);
    EXPECT_EQ(inFlight.most.load(), limit);
  }
}

TEST(ConcurrentBatchTest, EmptyInputsAndNonPositiveLimitsRunNothing) {
  std::atomic<int> calls{0};
  auto transform = [&](int value) -> std::optional<int> {
    ++calls;
    return value;
  };
  // Empty input, a zero limit and a negative limit must all give an empty result without calling
  // the transform, so calls stays 0 across all five calls.
  EXPECT_THAT(concurrentCompactMap(std::vector<int>{}, 4, transform), IsEmpty());
  EXPECT_THAT(concurrentCompactMap(numbers(5), 0, transform), IsEmpty());
  EXPECT_THAT(concurrentCompactMap(numbers(5), -1, transform), IsEmpty());
  EXPECT_THAT(orderedConcurrentMap(numbers(5), 0, [&](int v) { return transform(v); }), IsEmpty());
  concurrentForEach(numbers(5), 0, [&](int) { ++calls; });
  EXPECT_EQ(calls.load(), 0);
}

TEST(ConcurrentBatchTest, CompactMapDropsAbsentResults) {
  const auto evens = concurrentCompactMap(numbers(10), 3,
                                          [](int v) { return v % 2 == 0 ? std::optional(v) : std::nullopt; });
  EXPECT_THAT(evens, UnorderedElementsAre(0, 2, 4, 6, 8));
}

TEST(ConcurrentBatchTest, OrderedMapKeepsInputOrderWhenLaterElementsFinishFirst) {
  // Element 0 waits until all others are done.
  std::latch othersDone(7);
  // A limit of 8 lets all eight elements start together, so element 0 really finishes last while
  // its result must still come first.
  const auto results = orderedConcurrentMap(numbers(8), 8, [&](int v) {
    if (v == 0)
      othersDone.wait();
    else
      othersDone.count_down();
    return v * 10;
  });
  EXPECT_THAT(results, ElementsAre(0, 10, 20, 30, 40, 50, 60, 70));
}

TEST(ConcurrentBatchTest, AFailureFailsTheWholeCall) {
  auto failOnThree = [](int v) -> std::optional<int> {
    if (v == 3) throw std::runtime_error("three");
    return v;
  };
  // Element 3 throws while up to four run at once, and each of the three helpers must let the
  // runtime_error reach the caller.
  EXPECT_THROW(concurrentCompactMapThrowing(numbers(20), 4, failOnThree), std::runtime_error);
  EXPECT_THROW(orderedConcurrentMap(numbers(20), 4, failOnThree), std::runtime_error);
  EXPECT_THROW(concurrentForEach(numbers(20), 4, failOnThree), std::runtime_error);
}

TEST(ConcurrentBatchTest, ChunksIntoPiecesOfTheGivenSize) {
  const auto seven = numbers(7);
  // Seven elements in pieces of 3 give 3, 3 and 1. A size above the length gives one piece, and
  // size 0 or empty input gives no pieces.
  EXPECT_THAT(chunked(seven, 3), ElementsAre(ElementsAre(0, 1, 2), ElementsAre(3, 4, 5), ElementsAre(6)));
  EXPECT_THAT(chunked(seven, 10), ElementsAre(ElementsAre(0, 1, 2, 3, 4, 5, 6)));
  EXPECT_THAT(chunked(seven, 0), IsEmpty());
  EXPECT_THAT(chunked(std::vector<int>{}, 3), IsEmpty());
}

}  // namespace
}  // namespace semblant
