#pragma once

#include <QString>

namespace mindloom::platform::desktop {

// characterCount and characterPrefix of platform/base/Graphemes.h for the screens' QString
// text: user-perceived characters (extended grapheme clusters), never split. Thread-safe.

qsizetype characterCount(const QString& text);

// The first `count` characters of `text`; `text` itself when it has no more than `count`.
// Reads no further into the text than it needs. `wasCut` (optional) tells whether anything
// was left out.
QString characterPrefix(const QString& text, qsizetype count, bool* wasCut = nullptr);

}  // namespace mindloom::platform::desktop
