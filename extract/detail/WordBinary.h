#pragma once

#include <string>

namespace mindloom::extract::detail {

class OleStorage;

// The main text of a Word 97-2003 document (the "WordDocument" stream of a compound file),
// read through its piece table: the file information block names the table stream and the
// place of its piece table, whose pieces give the text of each character range, 8-bit
// (Windows-1252) or UTF-16. Paragraph, line, page and cell marks become "\n", field
// instructions are left out and field results kept, other control characters dropped.
// Headers, footnotes and comments, which follow the main text, are not read.
// Throws IngestionError (ExtractionFailed) for an encrypted document, one older than Word 97,
// or any structure that does not fit its stream.
std::string readWordBinary(OleStorage& storage);

}  // namespace mindloom::extract::detail
