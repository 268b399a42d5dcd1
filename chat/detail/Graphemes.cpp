#include "chat/detail/Graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <limits>
#include <memory>

namespace mindloom::chat::detail {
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

struct Span {
  std::size_t characters = 0;
  std::size_t bytes = 0;  // of those characters
};

// Walks at most `limit` characters from the start of the text.
Span walk(std::string_view text, std::size_t limit) {
  if (text.empty() || limit == 0) return {};
  icu::BreakIterator* iterator = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  if (!iterator || U_FAILURE(status)) {
    utext_close(utext);
    const std::size_t bytes = std::min(limit, text.size());  // no ICU data: count bytes
    return {bytes, bytes};
  }
  iterator->setText(utext, status);
  Span span;
  for (std::int32_t boundary = iterator->next();
       boundary != icu::BreakIterator::DONE && span.characters < limit; boundary = iterator->next()) {
    span.bytes = static_cast<std::size_t>(boundary);
    ++span.characters;
  }
  // Let go of the text before it can go: the iterator is kept for the thread's next call.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  iterator->setText(empty, status);
  utext_close(empty);
  utext_close(utext);
  return span;
}

}  // namespace

std::size_t characterCount(std::string_view text, std::size_t limit) { return walk(text, limit).characters; }

std::size_t characterCount(std::string_view text) {
  return walk(text, std::numeric_limits<std::size_t>::max()).characters;
}

std::string_view characterPrefix(std::string_view text, std::size_t count) {
  return text.substr(0, walk(text, count).bytes);
}

}  // namespace mindloom::chat::detail
