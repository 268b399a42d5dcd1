#include "platform/inference/detail/WorkShare.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace mindloom::platform::inference::detail {
namespace {

// The items a share hands out in `loop` when its owner claims `count` at a time and a helper
// takes half of what is left from the back, alternately, until it is used up; `taken` items
// were claimed from the front before.
std::vector<std::int64_t> drain(WorkShare& share, std::uint32_t loop, std::int64_t front, std::int64_t back,
                                std::int64_t count, std::int64_t taken = 0) {
  std::vector<std::int64_t> items;
  std::int64_t nextFront = front + taken,
               nextBack = back;  // where the next take from each end begins or ends
  for (bool fromFront = true;; fromFront = !fromFront) {
    std::int64_t end = -1;
    const std::int64_t first =
        fromFront ? share.takeFront(loop, front, back, count, end) : share.takeBack(loop, front, back, end);
    if (first < 0) {
      std::int64_t otherEnd;
      if ((fromFront ? share.takeBack(loop, front, back, otherEnd)
                     : share.takeFront(loop, front, back, count, otherEnd)) >= 0)
        ADD_FAILURE() << "one end ran out before the other";
      return items;
    }
    const std::int64_t left = nextBack - nextFront;
    EXPECT_EQ(end - first, fromFront ? std::min(count, left) : std::max<std::int64_t>(1, left / 2))
        << first << ".." << end;
    EXPECT_EQ(fromFront ? first : end, fromFront ? nextFront : nextBack);
    (fromFront ? nextFront : nextBack) = fromFront ? end : first;
    for (std::int64_t item = first; item < end; ++item) items.push_back(item);
  }
}

TEST(WorkShareTest, HandsOutEachItemOnceFromBothEnds) {
  struct Case {
    std::int64_t front, back, count;
  };
  for (const Case c :
       {Case{0, 0, 4}, Case{3, 4, 4}, Case{5, 17, 1}, Case{5, 17, 4}, Case{0, WorkShare::kMaxItems, 7}}) {
    WorkShare share;
    std::vector<std::int64_t> items = drain(share, 1, c.front, c.back, c.count);
    std::sort(items.begin(), items.end());
    std::vector<std::int64_t> expected;
    for (std::int64_t item = c.front; item < c.back; ++item) expected.push_back(item);
    EXPECT_EQ(items, expected) << "[" << c.front << ", " << c.back << ") by " << c.count;
  }
}

TEST(WorkShareTest, NewLoopSetsTheShareUpAgainAndAnEarlierOneTakesNothing) {
  WorkShare share;
  std::int64_t end;
  ASSERT_EQ(share.takeFront(7, 0, 10, 2, end), 0);
  EXPECT_EQ(share.takeFront(8, 20, 23, 1, end), 20);  // loop 8 starts over from its own range
  EXPECT_EQ(share.takeFront(7, 0, 10, 2, end), -1);   // loop 7 is over
  EXPECT_EQ(share.takeBack(7, 0, 10, end), -1);
  EXPECT_EQ(drain(share, 8, 20, 23, 1, 1), (std::vector<std::int64_t>{21, 22}));  // untouched by loop 7

  WorkShare empty;
  EXPECT_EQ(empty.takeBack(9, 3, 3, end), -1);      // no items of its own in loop 9,
  EXPECT_EQ(empty.takeFront(8, 0, 4, 4, end), -1);  // yet looked at in it, it is over for loop 8
}

// A thread that took items from another share makes them its own, so that they are handed out
// from both ends again, as its own were.
TEST(WorkShareTest, RefilledItemsAreHandedOutAsItsOwn) {
  WorkShare share;
  std::int64_t end;
  ASSERT_EQ(share.takeFront(3, 0, 2, 2, end), 0);
  ASSERT_EQ(share.takeFront(3, 0, 2, 2, end), -1);  // used up
  ASSERT_TRUE(share.refill(3, 10, 18));
  EXPECT_EQ(drain(share, 3, 10, 18, 3), (std::vector<std::int64_t>{10, 11, 12, 16, 17, 13, 14, 15}));
  EXPECT_FALSE(share.refill(4, 20, 22)) << "loop 4 has not used the share up";
  EXPECT_EQ(share.takeBack(4, 30, 32, end), 31) << "loop 4 sets it up from its own range";
}

// The pool's caller sets its own share up with its first items already claimed, before it
// publishes the loop.
TEST(WorkShareTest, StartedShareHandsOutTheRestOnceAndAnEarlierLoopNothing) {
  WorkShare share;
  std::int64_t end;
  ASSERT_EQ(share.takeFront(7, 0, 2, 2, end), 0);
  ASSERT_EQ(share.takeFront(7, 0, 2, 2, end), -1);  // loop 7 used it up
  share.start(8, 2, 6);                             // items 0 and 1 of loop 8 claimed by the owner
  EXPECT_EQ(share.takeBack(7, 0, 2, end), -1);
  EXPECT_EQ(drain(share, 8, 0, 6, 2, 2), (std::vector<std::int64_t>{2, 3, 5, 4}));
}

TEST(WorkShareTest, LoopNumbersWrapAround) {
  WorkShare share;
  std::int64_t end;
  // Looked at, with no items, in loops less than 2^31 apart, up to just before the wrap.
  for (const std::uint32_t loop : {0x7FFF'FFFFu, 0xFFFF'FFFEu})
    ASSERT_EQ(share.takeFront(loop, 0, 0, 1, end), -1);
  for (const std::uint32_t loop : {0xFFFF'FFFFu, 0u, 1u}) {
    EXPECT_EQ(share.takeFront(loop, 0, 3, 3, end), 0) << loop;
    EXPECT_EQ(end, 3);
  }
  EXPECT_EQ(share.takeFront(0xFFFF'FFFFu, 0, 3, 3, end), -1);  // older than loop 1

  // A share last taken from more than 2^31 loops ago looks newer than the loop.
  WorkShare stale;
  EXPECT_EQ(stale.takeFront(0x8000'0005u, 0, 4, 4, end), -1);
}

}  // namespace
}  // namespace mindloom::platform::inference::detail
