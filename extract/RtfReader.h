#pragma once

#include <stop_token>
#include <string>
#include <string_view>

namespace mindloom::extract {

// The plain text of a Rich Text Format document, read by a small reader of its own:
//  - groups nest; a group whose destination is no visible text is skipped whole: every "\*"
//    destination, and the font, colour, style, list and revision tables, the document
//    information, pictures, object data, field instructions (their results stay), headers,
//    footers, footnotes and annotations;
//  - \par, \line, \sect, \page and \cell end a line ("\n"); \tab is a tab;
//  - \'hh is a byte of the document's code page (\ansicpgN; \ansi, \mac, \pc and \pca name
//    one; 1252 without any), consecutive bytes decoded together so that double-byte code
//    pages read; literal 8-bit text is read the same way;
//  - \uN is a UTF-16 code unit (negative N counts from 65536, surrogate pairs join), after
//    which the \ucN (1 by default, kept per group) fallback characters are skipped;
//  - \binN skips N bytes of binary data; typographic symbols (\emdash, \lquote, \~, ...)
//    become their characters.
// Text after the document's closing brace is ignored; an unclosed document ends at the end of
// the bytes. Thread-safe. Throws IngestionError (ExtractionFailed) when the bytes do not begin
// with "{\rtf", and ("document too complex") when more than kMaxRtfGroupDepth groups are open
// at once (extract/ExtractionLimits.h). Throws ExtractionStopped when `stop` is asked to stop
// while the bytes are read; it is looked at between blocks of them.
std::string readRtf(std::string_view bytes, const std::stop_token& stop = {});

}  // namespace mindloom::extract
