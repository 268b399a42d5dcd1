/*
 * Chooses a reader from a document's first bytes, ignoring its name, and hands the file or bytes
 * to it. The file form checks for emptiness and the stop token before anything is read. Prefix
 * bytes that match no known container throw UnsupportedFileType.
 */
#include "extract/DocumentReader.h"

#include "extract/ExtractionLimits.h"
#include "extract/ExtractionStopped.h"
#include "extract/IngestionError.h"
#include "extract/RtfReader.h"
#include "extract/detail/FileBytes.h"
#include "extract/detail/OfficeXml.h"
#include "extract/detail/OleStorage.h"
#include "extract/detail/PowerPointBinary.h"
#include "extract/detail/WordBinary.h"
#include "extract/detail/ZipArchive.h"

namespace mindloom::extract {
namespace {

enum class Container { Rtf, Ole, Zip, Unknown };

// Eight bytes cover the longest signature tested, the compound-file one.
constexpr std::size_t kSignatureBytes = 8;

// A prefix shorter than a signature fails that test; for example, three bytes "PK\x03" give
// Unknown.
Container containerOf(std::string_view signature) {
  if (signature.starts_with("{\\rtf")) return Container::Rtf;
  if (signature.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return Container::Ole;
  // A local file header, or the end record of an archive with no file.
  if (signature.starts_with("PK\x03\x04") || signature.starts_with("PK\x05\x06")) return Container::Zip;
  return Container::Unknown;
}

std::string readCompoundDocument(detail::OleStorage storage) {
  // Word is tested first, so storage holding both streams is read as Word.
  if (storage.contains("WordDocument")) return detail::readWordBinary(storage);
  if (storage.contains("PowerPoint Document")) return detail::readPowerPointBinary(storage);
  throw IngestionError::unsupportedFileType("unsupported document type");
}

std::string readArchive(detail::ZipArchive archive) { return detail::readOfficeArchive(archive); }

}  // namespace

std::string readDocument(const std::filesystem::path& file, const std::stop_token& stop) {
  detail::RegularFile regularFile(file);
  // Zero bytes are refused before the signature is read.
  if (regularFile.size() == 0) throw IngestionError::unsupportedFileType("empty file");
  if (stop.stop_requested()) throw ExtractionStopped();
  switch (containerOf(regularFile.readPrefix(kSignatureBytes))) {
    case Container::Rtf:
      return readRtf(regularFile.readAll(kMaxFileBytes, stop), stop);
    case Container::Ole:
      // The open file moves into the storage, which reads its streams from it.
      return readCompoundDocument(detail::OleStorage(std::move(regularFile), stop));
    case Container::Zip:
      return readArchive(detail::ZipArchive(std::move(regularFile), stop));
    case Container::Unknown:
      break;
  }
  throw IngestionError::unsupportedFileType("unsupported document type");
}

std::string readDocumentBytes(std::string_view bytes) {
  // Without a size check, empty bytes give an empty prefix, match nothing and throw
  // UnsupportedFileType.
  switch (containerOf(bytes.substr(0, kSignatureBytes))) {
    case Container::Rtf:
      return readRtf(bytes);
    case Container::Ole:
      return readCompoundDocument(detail::OleStorage(bytes));
    case Container::Zip:
      return readArchive(detail::ZipArchive(bytes));
    case Container::Unknown:
      break;
  }
  throw IngestionError::unsupportedFileType("unsupported document type");
}

}  // namespace mindloom::extract
