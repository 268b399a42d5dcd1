/*
 * Frames the messages between PdfDocument and the PDF reader process. MessageWriter builds a body
 * from bytes, 32-bit integers in host order and length-prefixed texts, and take puts the body's
 * length in front. MessageReader takes fields back off a body; nothing tags a field, so the reader
 * must ask for them in the order the writer appended them. readMessage and writeMessage move whole
 * framed messages over a blocking descriptor, retrying interrupted calls.
 */
#include "extract/detail/PdfReaderProtocol.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mindloom::extract::detail {
namespace {

// Copies the value's bytes as held in memory, in host byte order.
template <typename Number>
void append(std::string& bytes, Number value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// memcpy avoids an unaligned read; the view must hold at least sizeof(Number) bytes, which take
// ensures.
template <typename Number>
Number numberAt(std::string_view bytes) {
  Number value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// False at the end of the stream before the first byte.
bool readExactly(int descriptor, char* into, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    // An interrupted read is retried; a zero return after some bytes means the peer closed
    // mid-message.
    const ssize_t got = ::read(descriptor, into + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error(std::string("reading a message failed: ") + std::strerror(errno));
    if (got == 0) {
      if (done == 0) return false;
      throw std::runtime_error("a message ended early");
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

MessageWriter& MessageWriter::byte(std::uint8_t value) {
  m_body += static_cast<char>(value);
  return *this;
}

MessageWriter& MessageWriter::integer(std::int32_t value) {
  append(m_body, value);
  return *this;
}

MessageWriter& MessageWriter::text(std::string_view value) {
  // A four-byte length, then the bytes: "hi" adds six bytes to the body.
  append(m_body, static_cast<std::uint32_t>(value.size()));
  m_body += value;
  return *this;
}

std::string MessageWriter::take() {
  std::string message;
  message.reserve(sizeof(std::uint32_t) + m_body.size());
  append(message, static_cast<std::uint32_t>(m_body.size()));
  message += m_body;
  // Clearing the body lets the same writer build the next message.
  m_body.clear();
  return message;
}

std::string_view MessageReader::take(std::size_t count) {
  // Throws rather than reading past the body's end.
  if (m_rest.size() < count) throw std::runtime_error("a message ended early");
  const std::string_view taken = m_rest.substr(0, count);
  m_rest.remove_prefix(count);
  return taken;
}

std::uint8_t MessageReader::byte() { return static_cast<std::uint8_t>(take(1)[0]); }

std::int32_t MessageReader::integer() { return numberAt<std::int32_t>(take(sizeof(std::int32_t))); }

// The inner take reads the length, the outer takes that many bytes; the view points into the body
// and is valid only while the body lives.
std::string_view MessageReader::text() { return take(numberAt<std::uint32_t>(take(sizeof(std::uint32_t)))); }

std::optional<std::string> readMessage(int descriptor) {
  char length[sizeof(std::uint32_t)];
  // Only a close before the length's first byte is a clean end of the stream.
  if (!readExactly(descriptor, length, sizeof length)) return std::nullopt;
  const auto size = numberAt<std::uint32_t>(std::string_view(length, sizeof length));
  // The length is checked before the buffer is allocated, so a bad length cannot cause a huge
  // allocation.
  if (size > kMaxPdfMessageBytes) throw std::runtime_error("a message is larger than any the reader sends");
  std::string body(size, '\0');
  // An empty body is a valid message and needs no read.
  if (size > 0 && !readExactly(descriptor, body.data(), size))
    throw std::runtime_error("a message ended early");
  return body;
}

void writeMessage(int descriptor, std::string_view message) {
  while (!message.empty()) {
    // write may take only part of the message, so the loop sends the rest until none is left.
    const ssize_t written = ::write(descriptor, message.data(), message.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0)
      throw std::runtime_error(std::string("writing a message failed: ") + std::strerror(errno));
    message.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace mindloom::extract::detail
