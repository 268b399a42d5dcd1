#include "ingest/detail/Graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace mindloom::ingest::detail {
namespace {

// Creating a break iterator loads ICU's rules; each thread keeps one.
icu::BreakIterator* characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> created(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(created) : nullptr;
  }();
  return iterator.get();
}

// The byte offset after at most `limit` characters.
std::size_t prefixLength(std::string_view text, std::size_t limit) {
  if (text.empty() || limit == 0) return 0;
  icu::BreakIterator* iterator = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  if (!iterator || U_FAILURE(status)) {
    utext_close(utext);
    return std::min(limit, text.size());  // no ICU data: count bytes
  }
  iterator->setText(utext, status);
  std::size_t count = 0;
  std::size_t offset = 0;
  for (std::int32_t boundary = iterator->next(); boundary != icu::BreakIterator::DONE && count < limit;
       boundary = iterator->next()) {
    offset = static_cast<std::size_t>(boundary);
    ++count;
  }
  // Let go of the text before it can go: the iterator is kept for the thread's next call.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  iterator->setText(empty, status);
  utext_close(empty);
  utext_close(utext);
  return offset;
}

}  // namespace

std::string_view characterPrefix(std::string_view text, std::size_t count) {
  return text.substr(0, prefixLength(text, count));
}

}  // namespace mindloom::ingest::detail
