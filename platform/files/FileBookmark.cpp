#include "platform/files/FileBookmark.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files/FileError.h"

namespace mindloom::platform::files {
namespace {

constexpr std::string_view kMagic = "MLBM";
constexpr std::size_t kHeaderBytes = kMagic.size() + 1 + 4 * 8;

[[noreturn]] void throwError(const char* what, const std::filesystem::path& path, std::errc error) {
  throw FileError(what, path, std::make_error_code(error));
}

struct stat regularFileStatus(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    throw FileError("cannot read file status", path, std::error_code(errno, std::generic_category()));
  if (!S_ISREG(info.st_mode)) throwError("not a regular file", path, std::errc::invalid_argument);
  return info;
}

std::int64_t modificationNanoseconds(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

void appendNumber(std::vector<std::byte>& bytes, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8)
    bytes.push_back(static_cast<std::byte>((value >> shift) & 0xFF));
}

std::uint64_t readNumber(std::span<const std::byte> bytes) {
  std::uint64_t value = 0;
  for (int index = 7; index >= 0; --index)
    value = (value << 8) | std::to_integer<std::uint64_t>(bytes[static_cast<std::size_t>(index)]);
  return value;
}

}  // namespace

FileBookmark FileBookmark::create(const std::filesystem::path& file) {
  const std::filesystem::path absolute = std::filesystem::absolute(file).lexically_normal();
  const struct stat info = regularFileStatus(absolute);
  return FileBookmark{absolute, static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size),
                      modificationNanoseconds(info)};
}

std::vector<std::byte> FileBookmark::encode() const {
  std::vector<std::byte> bytes;
  const std::string& text = path.native();
  bytes.reserve(kHeaderBytes + text.size());
  for (const char c : kMagic) bytes.push_back(static_cast<std::byte>(c));
  bytes.push_back(static_cast<std::byte>(kVersion));
  appendNumber(bytes, device);
  appendNumber(bytes, inode);
  appendNumber(bytes, size);
  appendNumber(bytes, static_cast<std::uint64_t>(modifiedNanoseconds));
  for (const char c : text) bytes.push_back(static_cast<std::byte>(c));
  return bytes;
}

FileBookmark FileBookmark::decode(std::span<const std::byte> bytes) {
  const auto refuse = [](const char* what) { throwError(what, {}, std::errc::invalid_argument); };
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0)
    refuse("not a file bookmark");
  if (std::to_integer<std::uint8_t>(bytes[kMagic.size()]) != kVersion)
    refuse("unknown file bookmark version");
  const auto number = [&](std::size_t index) {
    return readNumber(bytes.subspan(kMagic.size() + 1 + 8 * index, 8));
  };
  const auto pathBytes = bytes.subspan(kHeaderBytes);
  std::string text(reinterpret_cast<const char*>(pathBytes.data()), pathBytes.size());
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos)
    refuse("file bookmark holds no absolute path");
  return FileBookmark{std::filesystem::path(std::move(text)), number(0), number(1), number(2),
                      static_cast<std::int64_t>(number(3))};
}

FileBookmark::Resolution FileBookmark::resolve() const {
  const struct stat info = regularFileStatus(path);
  const bool same = static_cast<std::uint64_t>(info.st_dev) == device &&
                    static_cast<std::uint64_t>(info.st_ino) == inode &&
                    static_cast<std::uint64_t>(info.st_size) == size &&
                    modificationNanoseconds(info) == modifiedNanoseconds;
  return Resolution{path, !same};
}

}  // namespace mindloom::platform::files
