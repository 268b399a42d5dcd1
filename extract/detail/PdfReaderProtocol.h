#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What PdfDocument and the PDF reader process (extract/PdfReaderMain.cpp) say to each other over
// their socket: each message is its length (4 bytes) and its body, built and taken apart with the
// classes below. Both ends are the same build on the same machine, so numbers go as they are held.
//
// Requests and their answers (a flag is a byte, 0 or 1):
//   Load, the file's path        ok flag; then the page count, or the error's kind and cause
//   PageText, a page index       a flag for whether the page has text; then the text
//   ShowsMoreThanItsText, index  the answer's flag
//   RenderForRecognition, index  a flag for whether it was drawn; then the width, height and
//                                resolution, and the image's rows as Leptonica holds them
namespace mindloom::extract::detail {

enum class PdfRequest : std::uint8_t { Load = 1, PageText, ShowsMoreThanItsText, RenderForRecognition };

// The reader's exit status when an allocation failed: it ran out of the memory it may take.
inline constexpr int kPdfReaderOutOfMemory = 71;

class MessageWriter {
 public:
  MessageWriter& byte(std::uint8_t value);
  MessageWriter& integer(std::int32_t value);
  MessageWriter& text(std::string_view value);
  // The message to send: its length, then its body.
  std::string take();

 private:
  std::string m_body;
};

// Reads a message's body from its start. Throws std::runtime_error when the body ends early.
class MessageReader {
 public:
  explicit MessageReader(std::string_view body) : m_rest(body) {}
  std::uint8_t byte();
  std::int32_t integer();
  std::string_view text();

 private:
  std::string_view take(std::size_t count);
  std::string_view m_rest;
};

// The largest body either end takes: a page rendered at the pixel cap, with room to spare.
inline constexpr std::uint32_t kMaxPdfMessageBytes = 128u << 20;

// Blocking whole-message input and output on a descriptor, for the reader's end. readMessage
// gives none at the end of the stream; both throw std::runtime_error when the other end breaks
// the form.
std::optional<std::string> readMessage(int descriptor);
void writeMessage(int descriptor, std::string_view message);

}  // namespace mindloom::extract::detail
