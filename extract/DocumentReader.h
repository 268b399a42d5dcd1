#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace mindloom::extract {

// The text of a rich-text, Word, PowerPoint or OpenDocument file. Its kind is found from its
// content, not its name, as a document saved under another kind's extension is common:
//  - "{\rtf": RtfReader;
//  - an OLE compound file with a "WordDocument" stream (Word 97-2003) or a "PowerPoint
//    Document" stream (PowerPoint 97-2003);
//  - a zip archive holding an Office Open XML document (docx, pptx) or an OpenDocument file.
// See detail/OfficeXml.h, detail/WordBinary.h and detail/PowerPointBinary.h for what each
// reads. The text is UTF-8: bytes of a part that are not become U+FFFD. Thread-safe.
// Throws IngestionError: FileReadFailed when the file cannot be read, UnsupportedFileType when
// it is of no kind above or empty, ExtractionFailed when it is damaged or larger than the
// readers take; each with a cause for the user. Throws ExtractionStopped when `stop` is asked to
// stop while the file is read.
std::string readDocument(const std::filesystem::path& file, const std::stop_token& stop = {});

// The same for a document's bytes.
std::string readDocumentBytes(std::string_view bytes);

}  // namespace mindloom::extract
