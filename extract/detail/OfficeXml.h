#pragma once

#include <string>

namespace mindloom::extract::detail {

class ZipArchive;

// The text of a zipped Office document, each paragraph ended by "\n", in reading order:
//  - Word (docx): the main document part's paragraphs, tables row by row and cell by cell, text
//    boxes where they are anchored; tabs, breaks, non-breaking hyphens; deleted text, field
//    instructions and the fallback copies of drawings are left out;
//  - PowerPoint (pptx): slide by slide in the presentation's order, each slide's shapes in
//    their order on the slide, tables cell by cell;
//  - OpenDocument (odt and its siblings): the content part's paragraphs and headings, lists,
//    tables and frames, with white space collapsed as the format defines; notes,
//    annotations and tracked deletions are left out.
// The main part is found through the package relationships (Office) or the "mimetype" part
// (OpenDocument). Throws IngestionError: UnsupportedFileType for an archive that is none of
// these (a spreadsheet, a plain zip), ExtractionFailed for a damaged one, for one whose parts
// hold more than kMaxXmlNodes nodes or one part more than kMaxXmlNodesPerPart ("document too
// complex"), refused before they are parsed, and for one whose text would pass
// kMaxDocumentTextBytes ("document too large"). Throws ExtractionStopped when the archive's
// stop is asked to stop while its parts are read, counted or walked.
std::string readOfficeArchive(ZipArchive& archive);

}  // namespace mindloom::extract::detail
