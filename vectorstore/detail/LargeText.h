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

}  // namespace semblant::detail
