#pragma once

#include <string>

namespace mindloom::extract::detail {

class OleStorage;

// The text of a PowerPoint 97-2003 presentation (the "PowerPoint Document" stream of a compound
// file): its text records (TextCharsAtom, UTF-16; TextBytesAtom, 8-bit) in the order the
// stream holds them, each ended by "\n": the slides' outline text slide by slide, then the text
// boxes of each slide. Masters, notes and handouts are left out. A damaged record ends the
// walk of its container; what was read before it is kept.
// Throws IngestionError (ExtractionFailed) when the stream is missing.
std::string readPowerPointBinary(OleStorage& storage);

}  // namespace mindloom::extract::detail
