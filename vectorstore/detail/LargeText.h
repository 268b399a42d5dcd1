#pragma once

#include <cstddef>
#include <string>

namespace semblant::detail {

// Makes `text` hold `size` bytes to be overwritten by the caller. For a large text the memory
// is asked to be backed by huge pages where the system offers them on request, so that filling
// a text of hundreds of megabytes takes a few hundred page faults instead of tens of
// thousands; a system without them, or a small text, gets ordinary pages.
void resizeForOverwrite(std::string& text, std::size_t size);

// Reserves room for `capacity` bytes the same way, keeping the text's content.
void reserveLarge(std::string& text, std::size_t capacity);

// For fresh memory about to be filled whole: asks for huge pages and has the system supply
// every page of [data, data + size) in one call, which on a virtual machine costs a fraction of
// taking them one fault at a time. Hints only: a system without either gets ordinary pages on
// first touch. Small blocks are left alone.
void prepareLargeBlock(void* data, std::size_t size);

}  // namespace semblant::detail
