#include "extract/detail/WordBinary.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "extract/IngestionError.h"
#include "extract/detail/Characters.h"
#include "extract/detail/LittleEndian.h"
#include "extract/detail/OleStorage.h"

namespace mindloom::extract::detail {
namespace {

// The parts of the Word binary format ([MS-DOC]) this reader uses.
constexpr std::uint16_t kWordIdentifier = 0xA5EC;      // FibBase.wIdent
constexpr std::uint16_t kFirstWord97Version = 0x00C1;  // FibBase.nFib of Word 97 and later
constexpr std::uint64_t kFlagsOffset = 0x0A;
constexpr std::uint16_t kEncryptedFlag = 0x0100;    // fEncrypted
constexpr std::uint16_t kTableStreamFlag = 0x0200;  // fWhichTblStm: "1Table" rather than "0Table"
constexpr std::uint64_t kFibBaseSize = 32;
constexpr int kCcpTextIndex = 3;  // FibRgLw97.ccpText: the characters of the main text
constexpr int kClxIndex = 33;     // FibRgFcLcb97.fcClx / lcbClx: the piece table's place
constexpr std::uint8_t kClxPrc = 0x01;
constexpr std::uint8_t kClxPcdt = 0x02;
constexpr std::uint32_t kCompressedFlag = 0x40000000;  // FcCompressed.fCompressed
constexpr std::uint32_t kPositionMask = 0x3FFFFFFF;    // FcCompressed.fc
constexpr std::uint64_t kPieceDescriptorSize = 8;

// Windows-1252 above 0x7F where it differs from Latin-1, as compressed pieces store text.
constexpr char16_t kWindows1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                           0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Turns the document's characters into text: marks into line ends, fields into their results.
class TextBuilder {
 public:
  void add(char16_t unit) {
    if (m_highSurrogate != 0) {
      const char16_t high = m_highSurrogate;
      m_highSurrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        emit(0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00));
        return;
      }
      emit(0xFFFD);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      m_highSurrogate = unit;
      return;
    }
    switch (unit) {
      case 0x13:  // field begin: its instructions follow
        m_fields.push_back(true);
        ++m_instructionDepth;
        return;
      case 0x14:  // field separator: its result follows
        if (!m_fields.empty() && m_fields.back()) {
          m_fields.back() = false;
          --m_instructionDepth;
        }
        return;
      case 0x15:  // field end
        if (!m_fields.empty()) {
          if (m_fields.back()) --m_instructionDepth;
          m_fields.pop_back();
        }
        return;
      default:
        emit(unit);
    }
  }

  std::string finish() {
    if (m_highSurrogate != 0) emit(0xFFFD);
    return std::move(m_text);
  }

 private:
  void emit(char32_t c) {
    if (m_instructionDepth > 0) return;
    const bool cellMark = c == 0x07;
    // A row ends with its last cell's mark and a row mark: one line end for both.
    if (cellMark && m_afterCellMark) return;
    m_afterCellMark = cellMark;
    if (c == 0x0D || c == 0x0B || c == 0x0C || cellMark) {
      m_text += '\n';
    } else if (c == 0x09) {
      m_text += '\t';
    } else if (c == 0x1E) {  // non-breaking hyphen
      m_text += '-';
    } else if (c >= 0x20) {
      appendUtf8(m_text, c);
    }
    // Other control characters mark pictures, objects, footnote references: no text.
  }

  std::string m_text;
  std::vector<bool> m_fields;  // per open field: still in its instructions
  int m_instructionDepth = 0;
  char16_t m_highSurrogate = 0;
  bool m_afterCellMark = false;
};

}  // namespace

std::string readWordBinary(OleStorage& storage) {
  const std::optional<std::string> wordDocument = storage.read("WordDocument");
  if (!wordDocument) throw IngestionError::extractionFailed("damaged or incomplete document");
  const std::string_view word(*wordDocument);

  if (readU16(word, 0) != kWordIdentifier || readU16(word, 2) < kFirstWord97Version)
    throw IngestionError::extractionFailed("damaged or incomplete document");
  const std::uint16_t flags = readU16(word, kFlagsOffset);
  if ((flags & kEncryptedFlag) != 0) throw IngestionError::extractionFailed("password-protected document");

  // FibBase, then three arrays each preceded by its count: 16-bit, 32-bit, and (fc, lcb) pairs.
  std::uint64_t offset = kFibBaseSize;
  const std::uint16_t shortCount = readU16(word, offset);
  offset += 2 + 2ull * shortCount;
  const std::uint16_t longCount = readU16(word, offset);
  const std::uint64_t longs = offset + 2;
  offset = longs + 4ull * longCount;
  const std::uint16_t pairCount = readU16(word, offset);
  const std::uint64_t pairs = offset + 2;
  if (longCount <= kCcpTextIndex || pairCount <= kClxIndex)
    throw IngestionError::extractionFailed("damaged or incomplete document");
  const std::uint32_t mainTextLength = readU32(word, longs + 4ull * kCcpTextIndex);
  const std::uint32_t clxOffset = readU32(word, pairs + 8ull * kClxIndex);
  const std::uint32_t clxLength = readU32(word, pairs + 8ull * kClxIndex + 4);

  const std::optional<std::string> tableStream =
      storage.read((flags & kTableStreamFlag) != 0 ? "1Table" : "0Table");
  if (!tableStream) throw IngestionError::extractionFailed("damaged or incomplete document");
  const std::string_view table(*tableStream);
  if (clxOffset > table.size() || table.size() - clxOffset < clxLength)
    throw IngestionError::extractionFailed("damaged or incomplete document");
  const std::string_view clx = table.substr(clxOffset, clxLength);

  // The Clx: formatting runs (Prc) to step over, then the piece table (Pcdt).
  std::uint64_t at = 0;
  std::string_view pieceTable;
  while (pieceTable.empty()) {
    if (at >= clx.size()) throw IngestionError::extractionFailed("damaged or incomplete document");
    const auto kind = static_cast<std::uint8_t>(clx[at]);
    if (kind == kClxPrc) {
      const auto size = static_cast<std::int16_t>(readU16(clx, at + 1));
      if (size < 0) throw IngestionError::extractionFailed("damaged or incomplete document");
      at += 3 + static_cast<std::uint64_t>(size);
    } else if (kind == kClxPcdt) {
      const std::uint32_t size = readU32(clx, at + 1);
      if (clx.size() - (at + 5) < size || size < 4 + 12)
        throw IngestionError::extractionFailed("damaged or incomplete document");
      pieceTable = clx.substr(at + 5, size);
    } else {
      throw IngestionError::extractionFailed("damaged or incomplete document");
    }
  }

  // n + 1 character positions, then n piece descriptors of 8 bytes.
  if ((pieceTable.size() - 4) % 12 != 0)
    throw IngestionError::extractionFailed("damaged or incomplete document");
  const std::uint64_t pieceCount = (pieceTable.size() - 4) / 12;
  const std::uint64_t descriptors = 4 * (pieceCount + 1);
  TextBuilder builder;
  // Each character is stored once in the stream, so real text never outgrows it; pieces that
  // repeat the same bytes must not make the text grow without bound.
  std::uint64_t budget = word.size();
  for (std::uint64_t piece = 0; piece < pieceCount; ++piece) {
    const std::uint32_t start = readU32(pieceTable, 4 * piece);
    if (start >= mainTextLength) break;
    const std::uint32_t end = std::min(readU32(pieceTable, 4 * (piece + 1)), mainTextLength);
    if (end <= start) continue;
    const std::uint64_t count = end - start;
    if (count > budget) throw IngestionError::extractionFailed("damaged or incomplete document");
    budget -= count;
    const std::uint32_t position = readU32(pieceTable, descriptors + kPieceDescriptorSize * piece + 2);
    if ((position & kCompressedFlag) != 0) {
      const std::uint64_t from = (position & kPositionMask) / 2;
      if (from > word.size() || word.size() - from < count)
        throw IngestionError::extractionFailed("damaged or incomplete document");
      for (std::uint64_t i = 0; i < count; ++i) {
        const auto byte = static_cast<unsigned char>(word[from + i]);
        builder.add(byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : byte);
      }
    } else {
      const std::uint64_t from = position & kPositionMask;
      if (from > word.size() || (word.size() - from) / 2 < count)
        throw IngestionError::extractionFailed("damaged or incomplete document");
      for (std::uint64_t i = 0; i < count; ++i)
        builder.add(static_cast<char16_t>(readU16(word, from + 2 * i)));
    }
  }
  return builder.finish();
}

}  // namespace mindloom::extract::detail
