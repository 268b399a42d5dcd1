#pragma once

#include <cstddef>

// The bytes that operator new has handed out and not yet taken back, counted by the
// replacement operators in LiveHeap.cpp, which only the ingest test binary links. Counts the
// allocator's usable size of each block, so a string's capacity counts in full. What C code
// takes with malloc itself is not counted.
namespace mindloom::testing::liveHeap {

std::size_t current();
// The most that was live at once since the last resetPeak().
std::size_t peak();
void resetPeak();

}  // namespace mindloom::testing::liveHeap
