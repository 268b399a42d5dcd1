#include "platform/base/Graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

namespace mindloom::platform {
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
  std::size_t units = 0;  // code units (bytes of UTF-8) of those characters
};

UText* openText(std::string_view text, UErrorCode& status) {
  return utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
}

UText* openText(std::u16string_view text, UErrorCode& status) {
  return utext_openUChars(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
}

// Walks at most `limit` characters from the start of the text.
template <typename View>
Span walk(View text, std::size_t limit) {
  if (text.empty() || limit == 0) return {};
  icu::BreakIterator* iterator = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = openText(text, status);
  if (!iterator || U_FAILURE(status)) {
    utext_close(utext);
    const std::size_t units = std::min(limit, text.size());  // no ICU data: count code units
    return {units, units};
  }
  iterator->setText(utext, status);
  Span span;
  for (std::int32_t boundary = iterator->next();
       boundary != icu::BreakIterator::DONE && span.characters < limit; boundary = iterator->next()) {
    span.units = static_cast<std::size_t>(boundary);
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
  return text.substr(0, walk(text, count).units);
}

std::size_t characterCount(std::u16string_view text, std::size_t limit) {
  return walk(text, limit).characters;
}

std::u16string_view characterPrefix(std::u16string_view text, std::size_t count) {
  return text.substr(0, walk(text, count).units);
}

}  // namespace mindloom::platform
