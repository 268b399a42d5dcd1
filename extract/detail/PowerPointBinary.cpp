#include "extract/detail/PowerPointBinary.h"

#include <optional>
#include <vector>

#include "extract/IngestionError.h"
#include "extract/detail/Characters.h"
#include "extract/detail/LittleEndian.h"
#include "extract/detail/OleStorage.h"

namespace mindloom::extract::detail {
namespace {

// The parts of the PowerPoint binary format ([MS-PPT]) this reader uses.
constexpr std::uint64_t kRecordHeaderSize = 8;
constexpr std::uint16_t kContainerVersion = 0xF;
constexpr std::uint16_t kMainMaster = 0x03F8;
constexpr std::uint16_t kNotes = 0x03F0;
constexpr std::uint16_t kHandout = 0x0FC9;
constexpr std::uint16_t kSlideListWithText = 0x0FF0;  // instance 0: the slides' outline text
constexpr std::uint16_t kTextCharsAtom = 0x0FA0;
constexpr std::uint16_t kTextBytesAtom = 0x0FA8;

// Text records end paragraphs with a carriage return and lines with a vertical tab.
char16_t lineEnd(char16_t c) { return c == u'\r' || c == u'\v' ? u'\n' : c; }

}  // namespace

std::string readPowerPointBinary(OleStorage& storage) {
  const std::optional<std::string> documentStream = storage.read("PowerPoint Document");
  if (!documentStream) throw IngestionError::extractionFailed("damaged or incomplete document");
  const std::string_view stream(*documentStream);

  std::string text;
  std::vector<std::uint64_t> enclosingEnds;  // where each open container's parent continues
  std::uint64_t position = 0;
  std::uint64_t end = stream.size();
  for (;;) {
    if (end - position < kRecordHeaderSize) {
      // This container is done (or its rest is too short for a record): back to its parent.
      if (enclosingEnds.empty()) break;
      position = end;
      end = enclosingEnds.back();
      enclosingEnds.pop_back();
      continue;
    }
    const std::uint16_t versionAndInstance = readU16(stream, position);
    const std::uint16_t type = readU16(stream, position + 2);
    const std::uint32_t length = readU32(stream, position + 4);
    const std::uint64_t body = position + kRecordHeaderSize;
    if (end - body < length) {
      position = end;  // a record longer than its container: the container's rest is damaged
      continue;
    }
    const std::uint64_t next = body + length;
    const std::uint16_t version = versionAndInstance & 0xF;
    const std::uint16_t instance = versionAndInstance >> 4;
    if (version == kContainerVersion) {
      const bool skipped = type == kMainMaster || type == kNotes || type == kHandout ||
                           (type == kSlideListWithText && instance != 0);
      if (!skipped) {
        enclosingEnds.push_back(end);
        end = next;
        position = body;
        continue;
      }
    } else if (type == kTextCharsAtom) {
      std::u16string units;
      for (std::uint64_t at = body; at + 2 <= next; at += 2) units += lineEnd(readU16(stream, at));
      appendUtf16(text, units);
      text += '\n';
    } else if (type == kTextBytesAtom) {
      for (std::uint64_t at = body; at < next; ++at)
        appendUtf8(text, lineEnd(static_cast<unsigned char>(stream[at])));
      text += '\n';
    }
    position = next;
  }
  return text;
}

}  // namespace mindloom::extract::detail
