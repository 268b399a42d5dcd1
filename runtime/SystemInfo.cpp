#include "runtime/SystemInfo.h"

#include <QString>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>
#include <system_error>

namespace mindloom {
namespace {

// Far above any real /proc/cpuinfo (a few hundred kilobytes on the largest machines); a cap
// keeps a strange file from being read without end.
constexpr std::size_t kMaxFileBytes = 8 << 20;

namespace fs = std::filesystem;

// ---- Reading files

std::optional<std::string> readFile(const fs::path& file) {
  std::error_code error;
  // Regular files only: a FIFO or a device placed where a fact is expected could block forever.
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  // Files under /proc and /sys report a size of 0, so read until the end rather than by size.
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < kMaxFileBytes && stream.read(buffer, sizeof buffer).gcount() > 0)
    bytes.append(buffer, static_cast<std::size_t>(stream.gcount()));
  if (stream.bad()) return std::nullopt;
  return bytes;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Text up to the first zero byte (device-tree strings end in one), invalid UTF-8 replaced.
std::string decodedText(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  return std::string(trimmed(text.toStdString()));
}

std::string readText(const fs::path& file) {
  const auto bytes = readFile(file);
  return bytes ? decodedText(*bytes) : std::string();
}

// The first non-empty text among the files, in order.
std::string firstText(std::initializer_list<fs::path> files) {
  for (const auto& file : files)
    if (auto text = readText(file); !text.empty()) return text;
  return {};
}

template <typename Integer>
std::optional<Integer> parseInteger(std::string_view text, int base = 10) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// ---- Processor

// The value of the first "key : value" line whose key is `key`, as /proc/cpuinfo and
// /proc/meminfo write them.
std::string keyedValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && trimmed(line.substr(0, colon)) == key)
      return decodedText(line.substr(colon + 1));
  }
  return {};
}

// Counts a kernel CPU list such as "0-3,6,8-11"; 0 for anything malformed.
std::int64_t countCpuList(std::string_view list) {
  list = trimmed(list);
  if (list.empty()) return 0;
  std::int64_t count = 0;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view range = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const auto dash = range.find('-');
    const auto first = parseInteger<std::uint32_t>(range.substr(0, dash));
    const auto last =
        dash == std::string_view::npos ? first : parseInteger<std::uint32_t>(range.substr(dash + 1));
    if (!first || !last || *last < *first) return 0;
    count += std::int64_t{*last} - *first + 1;
  }
  return count;
}

// ---- Memory

std::optional<std::uint64_t> onlineMemoryBlockBytes(const fs::path& systemRoot) {
  const fs::path memoryFolder = systemRoot / "sys/devices/system/memory";
  const auto blockSizeText = readFile(memoryFolder / "block_size_bytes");
  if (!blockSizeText) return std::nullopt;
  // The kernel writes the block size in hexadecimal without a prefix ("8000000").
  const auto blockSize = parseInteger<std::uint64_t>(trimmed(*blockSizeText), 16);
  if (!blockSize || *blockSize == 0) return std::nullopt;

  std::uint64_t onlineBlocks = 0;
  std::error_code error;
  for (fs::directory_iterator entry(memoryFolder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with("memory") || !parseInteger<std::uint64_t>(std::string_view(name).substr(6)))
      continue;
    if (entry->symlink_status(error).type() != fs::file_type::directory) continue;
    if (const auto online = readFile(entry->path() / "online"); online && trimmed(*online) == "1")
      ++onlineBlocks;
  }
  if (onlineBlocks == 0 || onlineBlocks > UINT64_MAX / *blockSize) return std::nullopt;
  return onlineBlocks * *blockSize;
}

std::optional<std::uint64_t> memTotalBytes(const fs::path& systemRoot) {
  const auto meminfo = readFile(systemRoot / "proc/meminfo");
  if (!meminfo) return std::nullopt;
  // "MemTotal:       24682152 kB"
  const std::string memTotal = keyedValue(*meminfo, "MemTotal");
  const std::string_view value = memTotal;
  if (!value.ends_with("kB")) return std::nullopt;
  const auto kibibytes = parseInteger<std::uint64_t>(trimmed(value.substr(0, value.size() - 2)));
  if (!kibibytes || *kibibytes == 0 || *kibibytes > UINT64_MAX / 1024) return std::nullopt;
  return *kibibytes * 1024;
}

}  // namespace

SystemInfo readSystemInfo(const fs::path& systemRoot) {
  const fs::path dmi = systemRoot / "sys/class/dmi/id";
  const fs::path deviceTreeModel = systemRoot / "proc/device-tree/model";
  const std::string cpuinfo = readFile(systemRoot / "proc/cpuinfo").value_or(std::string());
  const auto cpuList = readFile(systemRoot / "sys/devices/system/cpu/online");

  SystemInfo info;
  info.modelIdentifier = firstText({dmi / "product_name", deviceTreeModel});
  info.cpuBrandString = keyedValue(cpuinfo, "model name");
  if (info.cpuBrandString.empty()) info.cpuBrandString = readText(deviceTreeModel);
  info.cpuCoreCount = cpuList ? countCpuList(*cpuList) : 0;
  info.productName = firstText({dmi / "product_family", deviceTreeModel});
  return info;
}

std::optional<std::uint64_t> readInstalledMemoryBytes(const fs::path& systemRoot) {
  const auto blocks = onlineMemoryBlockBytes(systemRoot);
  const auto memTotal = memTotalBytes(systemRoot);
  if (blocks && memTotal) return std::max(*blocks, *memTotal);
  return blocks ? blocks : memTotal;
}

}  // namespace mindloom
