#include "platform/base/Uuid.h"

#include <random>
#include <string_view>

namespace mindloom::platform {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";
// Positions of the hyphens in the canonical text.
constexpr bool isHyphenPosition(std::size_t position) {
  return position == 8 || position == 13 || position == 18 || position == 23;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::random() {
  // One random_device per thread: it reads the kernel's source, so identifiers made on
  // different threads never share a generator state.
  thread_local std::random_device device;
  Bytes bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = device();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t byteIndex = 0;
  for (std::size_t position = 0; position < text.size();) {
    if (isHyphenPosition(position)) {
      if (text[position] != '-') return std::nullopt;
      ++position;
      continue;
    }
    const int high = hexValue(text[position]);
    const int low = hexValue(text[position + 1]);
    if (high < 0 || low < 0 || isHyphenPosition(position + 1)) return std::nullopt;
    bytes[byteIndex++] = static_cast<std::uint8_t>(high << 4 | low);
    position += 2;
  }
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::fromBytes(std::span<const std::byte> bytes) {
  if (bytes.size() != 16) return std::nullopt;
  Bytes copy;
  for (std::size_t i = 0; i < copy.size(); ++i) copy[i] = static_cast<std::uint8_t>(bytes[i]);
  return Uuid(copy);
}

std::string Uuid::toString() const {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < m_bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHexDigits[m_bytes[i] >> 4]);
    text.push_back(kHexDigits[m_bytes[i] & 0x0F]);
  }
  return text;
}

bool Uuid::isNil() const {
  for (std::uint8_t byte : m_bytes)
    if (byte != 0) return false;
  return true;
}

}  // namespace mindloom::platform

std::size_t std::hash<mindloom::platform::Uuid>::operator()(
    const mindloom::platform::Uuid& uuid) const noexcept {
  // The bytes are random already; fold them into one word.
  std::size_t value = 0;
  for (std::uint8_t byte : uuid.bytes()) value = value * 131 + byte;
  return value;
}
