/*
 * Cuts a QString to a prefix of whole grapheme clusters with an ICU character break iterator over
 * its UTF-16 buffer, stepping only as many boundaries as the limit.
 */
#include "browser/detail/Graphemes.h"

#include <unicode/ubrk.h>

#include <memory>

namespace mindloom::browser::detail {

QString graphemePrefix(const QString& text, qsizetype limit, bool* wasCut) {
  if (wasCut) *wasCut = false;
  // Fewer UTF-16 units than the limit means fewer characters too.
  if (text.size() <= limit) return text;
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> characters(
      ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.utf16()),
                static_cast<int32_t>(text.size()), &status),
      &ubrk_close);
  // If ICU cannot open the iterator, the text comes back whole and counts as not cut.
  if (U_FAILURE(status)) return text;
  qsizetype count = 0;
  int32_t boundary = ubrk_first(characters.get());
  while (count < limit) {
    const int32_t next = ubrk_next(characters.get());
    if (next == UBRK_DONE) return text;
    boundary = next;
    ++count;
  }
  // Exactly `limit` clusters that reach the end leave nothing out. Example: limit 2 on "abc" stops
  // at boundary 2 and returns "ab" with wasCut true.
  if (boundary >= text.size()) return text;
  if (wasCut) *wasCut = true;
  return text.left(boundary);
}

}  // namespace mindloom::browser::detail
