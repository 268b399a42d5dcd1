#include "extract/PlainTextDecoder.h"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>

#include "extract/ExtractionStopped.h"
#include "extract/IngestionError.h"
#include "extract/detail/Characters.h"
#include "platform/base/Graphemes.h"

namespace mindloom::extract {
namespace {

// The detector's confidence settles within the first few kilobytes; it reads no more than this.
constexpr std::size_t kDetectionBytes = 1024 * 1024;

// Bytes checked for UTF-8 between two looks at the stop token.
constexpr std::int64_t kUtf8CheckBlock = 1024 * 1024;

void throwIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw ExtractionStopped();
}

// The bytes decoded by ICU's converter for `charset`. Strict decoding fails on any malformed
// or unmapped byte sequence; lenient decoding puts the converter's substitute there (U+FFFD
// for the Unicode encodings). None when the converter is unknown or strict decoding fails.
// Throws ExtractionStopped when `stop` is asked to stop between two blocks of the output.
std::optional<std::string> decode(std::string_view bytes, const char* charset, bool strict,
                                  const std::stop_token& stop) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(charset, &status), &ucnv_close);
  if (U_FAILURE(status)) return std::nullopt;
  if (strict) {
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
  }
  std::u16string units;
  units.reserve(bytes.size());
  const char* source = bytes.data();
  const char* const sourceLimit = bytes.data() + bytes.size();
  std::array<UChar, 8192> buffer;
  do {
    throwIfStopped(stop);
    status = U_ZERO_ERROR;
    UChar* target = buffer.data();
    ucnv_toUnicode(converter.get(), &target, buffer.data() + buffer.size(), &source, sourceLimit, nullptr,
                   /*flush=*/true, &status);
    units.append(reinterpret_cast<const char16_t*>(buffer.data()),
                 static_cast<std::size_t>(target - buffer.data()));
  } while (status == U_BUFFER_OVERFLOW_ERROR);
  if (U_FAILURE(status)) return std::nullopt;
  std::string text;
  text.reserve(units.size());
  detail::appendUtf16(text, units);
  return text;
}

bool isUtf8(std::string_view bytes, const std::stop_token& stop = {}) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int64_t>(bytes.size());
  for (int64_t i = 0, nextLook = 0; i < length;) {
    if (i >= nextLook) {
      throwIfStopped(stop);
      nextLook = i + kUtf8CheckBlock;
    }
    UChar32 c;
    U8_NEXT(data, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::string> decodeByByteOrderMark(std::string_view bytes, const std::stop_token& stop) {
  struct Mark {
    std::string_view bytes;
    const char* charset;
  };
  // UTF-32LE before UTF-16LE: its mark begins with the other's.
  static constexpr Mark kMarks[] = {
      {{"\xEF\xBB\xBF", 3}, "UTF-8"},        {{"\xFF\xFE\x00\x00", 4}, "UTF-32LE"},
      {{"\x00\x00\xFE\xFF", 4}, "UTF-32BE"}, {{"\xFF\xFE", 2}, "UTF-16LE"},
      {{"\xFE\xFF", 2}, "UTF-16BE"},
  };
  for (const Mark& mark : kMarks) {
    if (!bytes.starts_with(mark.bytes)) continue;
    const std::string_view rest = bytes.substr(mark.bytes.size());
    if (mark.bytes.size() == 3) return isUtf8(rest, stop) ? std::optional<std::string>(rest) : std::nullopt;
    return decode(rest, mark.charset, /*strict=*/true, stop);
  }
  return std::nullopt;
}

std::optional<std::string> decodeByDetection(std::string_view bytes, const std::stop_token& stop) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> detector(ucsdet_open(&status), &ucsdet_close);
  if (U_FAILURE(status)) return std::nullopt;
  const std::string_view sample = bytes.substr(0, kDetectionBytes);
  ucsdet_setText(detector.get(), sample.data(), static_cast<int32_t>(sample.size()), &status);
  const UCharsetMatch* match = ucsdet_detect(detector.get(), &status);
  if (U_FAILURE(status) || match == nullptr) return std::nullopt;
  const char* name = ucsdet_getName(match, &status);
  if (U_FAILURE(status) || name == nullptr) return std::nullopt;
  return decode(bytes, name, /*strict=*/true, stop);
}

bool hasByteOrderMark(std::string_view bytes) {
  return bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
         bytes.starts_with("\xFE\xFF") || bytes.starts_with(std::string_view("\x00\x00\xFE\xFF", 4));
}

// The text when it has few enough replacement characters for the fallback rule.
std::optional<std::string> withFewReplacements(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::size_t replacements = 0;
  for (std::size_t at = text->find("\xEF\xBF\xBD"); at != std::string::npos;
       at = text->find("\xEF\xBF\xBD", at + 3))
    ++replacements;
  if (!acceptsReplacements(platform::characterCount(*text), replacements)) return std::nullopt;
  return text;
}

}  // namespace

const char* unmarkedUtf16(std::string_view start) {
  if (hasByteOrderMark(start)) return nullptr;
  start = start.substr(0, kBinaryProbeBytes);
  const std::size_t units = start.size() / 2;
  if (units == 0) return nullptr;
  const auto isTextUnit = [](unsigned unit) {
    return (unit >= 0x20 && unit < 0x7F) || unit == '\t' || unit == '\n' || unit == '\v' || unit == '\f' ||
           unit == '\r';
  };
  for (const bool littleEndian : {true, false}) {
    std::size_t ascii = 0;
    bool control = false;
    for (std::size_t i = 0; i < units && !control; ++i) {
      const auto first = static_cast<unsigned char>(start[2 * i]);
      const auto second = static_cast<unsigned char>(start[2 * i + 1]);
      const unsigned unit = littleEndian ? first | second << 8 : second | first << 8;
      if (isTextUnit(unit))
        ++ascii;
      else if (unit < 0x20 || unit == 0x7F)
        control = true;
    }
    if (!control && 2 * ascii >= units) return littleEndian ? "UTF-16LE" : "UTF-16BE";
  }
  return nullptr;
}

bool isBinary(std::string_view start) {
  start = start.substr(0, kBinaryProbeBytes);
  return !hasByteOrderMark(start) && start.find('\0') != std::string_view::npos &&
         unmarkedUtf16(start) == nullptr;
}

std::optional<std::string> decodeWithFallbackEncodings(std::string_view bytes, const std::stop_token& stop) {
  struct Encoding {
    const char* charset;
    bool unicode;  // malformed sequences become U+FFFD rather than failing the encoding
  };
  static constexpr Encoding kEncodings[] = {
      {"UTF-8", true},       {"UTF-16", true},      {"UTF-16BE", true},  {"UTF-16LE", true},
      {"UTF-32", true},      {"UTF-32BE", true},    {"UTF-32LE", true},  {"windows-1252", false},
      {"ISO-8859-1", false}, {"ISO-8859-2", false}, {"US-ASCII", false},
  };
  for (const Encoding& encoding : kEncodings) {
    if (std::optional<std::string> text =
            withFewReplacements(decode(bytes, encoding.charset, /*strict=*/!encoding.unicode, stop)))
      return text;
  }
  return std::nullopt;
}

namespace {

// decodePlainText's text, or none when the bytes are strict UTF-8 (step 4) and so the text
// as they stand.
std::optional<std::string> decodedUnlessUtf8(std::string_view bytes, const std::stop_token& stop) {
  if (std::optional<std::string> text = decodeByByteOrderMark(bytes, stop)) return text;
  if (const char* utf16 = unmarkedUtf16(bytes)) {
    // A unit cut off at the end, or an unpaired surrogate, is let pass as the fallback
    // encodings let it.
    if (std::optional<std::string> text = withFewReplacements(decode(bytes, utf16, /*strict=*/false, stop)))
      return text;
    throw IngestionError::fileReadFailed("not a text file");
  }
  if (bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos)
    throw IngestionError::fileReadFailed("not a text file");
  if (isUtf8(bytes, stop)) return std::nullopt;
  if (std::optional<std::string> text = decodeByDetection(bytes, stop)) return text;
  if (std::optional<std::string> text = decodeWithFallbackEncodings(bytes, stop)) return text;
  throw IngestionError::fileReadFailed("not a text file");
}

}  // namespace

std::string decodePlainText(std::string bytes, const std::stop_token& stop) {
  std::optional<std::string> text = decodedUnlessUtf8(bytes, stop);
  return text ? std::move(*text) : std::move(bytes);
}

}  // namespace mindloom::extract
