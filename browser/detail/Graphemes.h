#pragma once

#include <QString>

namespace mindloom::browser::detail {

// The first `limit` user-perceived characters (extended grapheme clusters) of `text`, never
// splitting one; `text` itself when it has no more than `limit`. Reads no further into the
// text than it needs. `wasCut` (optional) tells whether anything was left out.
QString graphemePrefix(const QString& text, qsizetype limit, bool* wasCut = nullptr);

}  // namespace mindloom::browser::detail
