#pragma once

// The sizes the readers accept from a file. Every size a file states (an image's width, a
// page's extent, a part's length in an archive) is checked against these before memory is
// allocated for it, so that a damaged or hostile file fails with an error rather than taking
// the machine's memory. Each is far above what a real document of its kind needs.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mindloom::extract {

// A file read whole into memory: a plain text, a rich-text document, an image.
inline constexpr std::uintmax_t kMaxFileBytes = 256ull * 1024 * 1024;

// One part of an Office document once decompressed (an XML part in a zip archive, a stream
// in an OLE compound file), and all the parts of one document together.
inline constexpr std::size_t kMaxPartBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxDocumentBytes = 256ull * 1024 * 1024;

// The XML nodes (elements, runs of text between tags, attributes) of all the parts of one Office
// or OpenDocument file. A parsed node takes 40 to 64 bytes, ten times the markup of an empty
// element, so a part within kMaxPartBytes could otherwise take gigabytes; a thousand-page
// document has well under a million.
inline constexpr std::size_t kMaxXmlNodes = 4'000'000;

// The XML nodes of one part. A part is parsed in one step that no stop ends, each node of its
// tree taking up to 64 bytes of memory not touched before: on a busy machine a million nodes
// take about a third of a second. A thousand-page document's main part has fewer.
inline constexpr std::size_t kMaxXmlNodesPerPart = 1'000'000;

// The text of one Office or OpenDocument file, counting what each element expands to (a
// paragraph's line break, the spaces an OpenDocument <text:s> asks for), so that a few bytes of
// markup cannot ask for gigabytes of text. As long as the text of twenty thousand pages.
inline constexpr std::size_t kMaxDocumentTextBytes = 64ull * 1024 * 1024;

// The groups a rich-text document may have open at once. Real documents nest a few dozen (a
// field in a table cell in a shape); a file of nothing but '{' would otherwise grow the reader's
// stack of groups by eight bytes a byte.
inline constexpr std::size_t kMaxRtfGroupDepth = 10'000;

// A decoded image: 40 megapixels (a 7300 × 5500 photograph), and no side longer than the
// recognizer's coordinates reach.
inline constexpr std::int64_t kMaxImagePixels = 40'000'000;
inline constexpr int kMaxImageSide = 32'767;

// Whether an image of width × height pixels is within both.
constexpr bool withinImageLimits(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

// The memory libjpeg may take for one JPEG, besides the decoded image. A progressive JPEG, or one
// whose components come in separate scans, holds every coefficient of the whole image until its
// last scan, whatever the reduction it is decoded at: 2 bytes a pixel for each of up to 4
// components, so a 20000 × 20000 one a few hundred bytes long takes 800 MB. Such a JPEG is
// refused above kMaxImagePixels before the decoder allocates; this bound, the coefficients of the
// largest one accepted and room for the decoder's tables and rows, stops whatever gets past that.
inline constexpr long kMaxJpegDecoderBytes = 4 * 2 * kMaxImagePixels + 64l * 1024 * 1024;

// The scans of one progressive JPEG. Each goes over the whole image again; encoders write about
// ten (libjpeg's own progression has six for grey and ten for colour), so a file of hundreds is
// made to keep the decoder busy ("image too complex").
inline constexpr int kMaxJpegScans = 100;

// A PDF page rendered for recognition: 300 dpi, reduced where the page would take more than
// 25 megapixels (an A3 page at 300 dpi takes 17.4) or a side longer than 16384 pixels.
inline constexpr double kRecognitionDpi = 300.0;
inline constexpr std::int64_t kMaxRenderPixels = 25'000'000;
inline constexpr int kMaxRenderSide = 16'384;

// A PDF is read in a process of its own (PdfDocument), which may take this much memory: a page
// rendered at the pixel cap takes 25 MB, its images and fonts a few times that.
inline constexpr std::uint64_t kPdfReaderMemoryBytes = 512ull * 1024 * 1024;

// The processor time the PDF reader may take to open a document, or to read the text of one of
// its pages; and to draw a page (for recognition, or to see what it shows besides its text).
// A page of a real document takes a few milliseconds to read and well under a second to draw at
// 300 dpi; one that takes longer than this is built to keep a reader busy ("document too complex").
inline constexpr std::chrono::milliseconds kPdfPageReadTime{2000};
inline constexpr std::chrono::milliseconds kPdfPageDrawTime{5000};

}  // namespace mindloom::extract
