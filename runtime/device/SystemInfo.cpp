/*
 * Reads the machine facts that SystemInfo.h lists from the /proc and /sys files under a system
 * root, and the installed memory size. Each file is read through readFile, which gives none for a
 * missing or non-regular file, and the text helpers decode, trim and split what it returns, so an
 * absent fact becomes an empty text, 0, false or none rather than an error. readSystemInfo reads
 * /proc/cpuinfo once and passes that one text to every processor parser, while the chassis,
 * thermal, throttling and memory probes each walk their own /sys folders. No state is kept between
 * calls.
 */
#include "runtime/device/SystemInfo.h"

#include <QString>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/qtcore/QtText.h"

namespace mindloom {
namespace {

// Far above any real /proc/cpuinfo (a few hundred kilobytes on the largest machines); a cap
// keeps a strange file from being read without end.
constexpr std::size_t kMaxFileBytes = 8 << 20;

namespace fs = std::filesystem;

// ---- Reading files

std::optional<std::string> readFile(const fs::path& file) {
  // The error_code overload makes a missing or unreadable path give false instead of throwing.
  std::error_code error;
  // Regular files only: a FIFO or a device placed where a fact is expected could block forever.
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  // Files under /proc and /sys report a size of 0, so read until the end rather than by size.
  std::string bytes;
  char buffer[4096];
  // A short last read sets eof and fail, but its gcount is still appended; the next read yields 0
  // and ends the loop. The cap is checked before each read, so the text can pass kMaxFileBytes by
  // less than one buffer, and a longer file is cut there without any sign.
  while (bytes.size() < kMaxFileBytes && stream.read(buffer, sizeof buffer).gcount() > 0)
    bytes.append(buffer, static_cast<std::size_t>(stream.gcount()));
  // eof and fail are expected at the end of every file; only bad, a real read error, discards what
  // was read.
  if (stream.bad()) return std::nullopt;
  return bytes;
}

// "  ab \n" gives "ab"; a text of blanks only gives an empty view.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Text up to the first zero byte (device-tree strings end in one), invalid UTF-8 replaced.
std::string decodedText(std::string_view bytes) {
  // Without a zero byte find gives npos and substr keeps the whole text.
  bytes = bytes.substr(0, bytes.find('\0'));
  const QString text = platform::qtcore::toQString(bytes);
  // The view that trimmed returns points into the temporary from toStdString, which lives until
  // the end of the statement, so it is copied into the result before it goes away.
  return std::string(trimmed(text.toStdString()));
}

std::string readText(const fs::path& file) {
  const auto bytes = readFile(file);
  // An unreadable file and an empty one both give an empty text; callers cannot tell them apart.
  return bytes ? decodedText(*bytes) : std::string();
}

// The first non-empty text among the files, in order.
std::string firstText(std::initializer_list<fs::path> files) {
  // A file holding only blanks decodes to empty and counts as missing, so the next file is tried.
  for (const auto& file : files)
    if (auto text = readText(file); !text.empty()) return text;
  return {};
}

template <typename Integer>
std::optional<Integer> parseInteger(std::string_view text, int base = 10) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be digits of `base`: "12kB", " 12" and "+12" are refused, as from_chars
  // takes no sign or blanks, and for unsigned types no '-' either; an out-of-range value is
  // refused too.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// ---- Processor

// The value of the first "key : value" line whose key is `key`, as /proc/cpuinfo and
// /proc/meminfo write them.
std::string keyedValue(std::string_view text, std::string_view key) {
  // The last line may lack a newline. The key is trimmed, so "model name\t: X" matches "model
  // name"; the value is decoded and trimmed. Only the first match counts, and a missing key gives
  // an empty text.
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
  // "0-3,6,8-11" counts 4 + 1 + 4 = 9; a single number counts 1.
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
    // A non-number, an empty piece such as in "0,,3", or a reversed range such as "3-1" makes the
    // whole list count 0.
    if (!first || !last || *last < *first) return 0;
    // Widening before the subtraction keeps "0-4294967295" from overflowing the 32-bit bound.
    count += std::int64_t{*last} - *first + 1;
  }
  return count;
}

// Every value of the lines whose key is `key`, in order.
std::vector<std::string> keyedValues(std::string_view text, std::string_view key) {
  // /proc/cpuinfo repeats its keys once per processor block, so this yields one value per logical
  // CPU that lists the key.
  std::vector<std::string> values;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && trimmed(line.substr(0, colon)) == key)
      values.push_back(decodedText(line.substr(colon + 1)));
  }
  return values;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> result;
  while (!text.empty()) {
    // Splits on spaces and tabs only; other characters stay part of a word.
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    text = text.substr(start);
    const auto end = text.find_first_of(" \t");
    result.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  return result;
}

// Older Intel brand strings pad with runs of spaces ("Intel(R) Xeon(R) CPU           E5-2680").
std::string collapsedSpaces(std::string_view text) {
  // "Intel(R) Xeon(R) CPU           E5-2680" becomes "Intel(R) Xeon(R) CPU E5-2680".
  std::string result;
  for (const std::string_view word : words(text)) {
    if (!result.empty()) result += ' ';
    result += word;
  }
  return result;
}

// Implementer and part codes of the MIDR register, as the Arm and vendor manuals list them.
std::string_view armImplementerName(unsigned implementer) {
  // An unknown implementer gives an empty name, and armCoreNames then falls back to the raw text.
  switch (implementer) {
    case 0x41:
      return "ARM";
    case 0x42:
      return "Broadcom";
    case 0x43:
      return "Cavium";
    case 0x46:
      return "Fujitsu";
    case 0x48:
      return "HiSilicon";
    case 0x4e:
      return "NVIDIA";
    case 0x51:
      return "Qualcomm";
    case 0x61:
      return "Apple";
    case 0xc0:
      return "Ampere";
    default:
      return {};
  }
}

std::string_view armPartName(unsigned implementer, unsigned part) {
  static constexpr std::pair<unsigned, std::string_view> kArmParts[] = {
      {0xc07, "Cortex-A7"},   {0xc09, "Cortex-A9"},   {0xc0f, "Cortex-A15"},  {0xd03, "Cortex-A53"},
      {0xd04, "Cortex-A35"},  {0xd05, "Cortex-A55"},  {0xd07, "Cortex-A57"},  {0xd08, "Cortex-A72"},
      {0xd09, "Cortex-A73"},  {0xd0a, "Cortex-A75"},  {0xd0b, "Cortex-A76"},  {0xd0c, "Neoverse-N1"},
      {0xd0d, "Cortex-A77"},  {0xd40, "Neoverse-V1"}, {0xd41, "Cortex-A78"},  {0xd44, "Cortex-X1"},
      {0xd46, "Cortex-A510"}, {0xd47, "Cortex-A710"}, {0xd48, "Cortex-X2"},   {0xd49, "Neoverse-N2"},
      {0xd4f, "Neoverse-V2"}, {0xd80, "Cortex-A520"}, {0xd81, "Cortex-A720"}, {0xd82, "Cortex-X4"},
  };
  static constexpr std::pair<unsigned, std::string_view> kAmpereParts[] = {{0xac3, "Ampere-1"},
                                                                           {0xac4, "Ampere-1a"}};
  const auto find = [part](const auto& table) -> std::string_view {
    for (const auto& [code, name] : table)
      if (code == part) return name;
    return {};
  };
  // Only these two implementers have part tables; any other part gives an empty name.
  if (implementer == 0x41) return find(kArmParts);
  if (implementer == 0xc0) return find(kAmpereParts);
  return {};
}

// "0x41" as the kernel writes it; none for anything else.
std::optional<unsigned> hexCode(std::string_view text) {
  // The prefix must be lowercase "0x", and "0x" alone fails because no digits follow.
  if (!text.starts_with("0x")) return std::nullopt;
  return parseInteger<unsigned>(text.substr(2), 16);
}

// The cores' names in order of first appearance, joined by " + " ("Cortex-A76 + Cortex-A55").
std::string armCoreNames(std::string_view cpuinfo) {
  const auto implementers = keyedValues(cpuinfo, "CPU implementer");
  const auto parts = keyedValues(cpuinfo, "CPU part");
  std::vector<std::string> names;
  // Implementer and part lines are paired by position, one pair per processor block; a block whose
  // implementer is not hexadecimal adds no name.
  for (std::size_t index = 0; index < implementers.size(); ++index) {
    const auto implementer = hexCode(implementers[index]);
    if (!implementer) continue;
    const auto part = index < parts.size() ? hexCode(parts[index]) : std::nullopt;
    std::string name(part ? armPartName(*implementer, *part) : std::string_view());
    // A part missing from the tables keeps the vendor and the raw part text, as in "Qualcomm part
    // 0x123"; an unknown implementer uses its raw text, and with no part line the name is the
    // vendor alone.
    if (name.empty()) {
      const std::string_view vendor = armImplementerName(*implementer);
      name = vendor.empty() ? implementers[index] : std::string(vendor);
      if (part) name += " part " + parts[index];
    }
    // Only the first appearance of each name is kept, so eight CPUs of two kinds give two names.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : " + ") + name;
  return joined;
}

// The SoC as the device tree's most general "compatible" entry names it: "brcm,bcm2711"
// gives "BCM2711".
std::string deviceTreeSoc(const fs::path& systemRoot) {
  const auto bytes = readFile(systemRoot / "proc/device-tree/compatible");
  if (!bytes) return {};
  std::string_view entries(*bytes);
  std::string_view last;
  // Entries are separated by zero bytes and run from most specific to most general; the last
  // non-empty one wins.
  while (!entries.empty()) {
    const auto end = entries.find('\0');
    if (const auto entry = trimmed(entries.substr(0, end)); !entry.empty()) last = entry;
    entries = end == std::string_view::npos ? std::string_view() : entries.substr(end + 1);
  }
  const auto comma = last.find(',');
  // An entry without a comma is used whole.
  std::string soc = decodedText(comma == std::string_view::npos ? last : last.substr(comma + 1));
  // Only ASCII letters change, whatever the locale.
  for (char& c : soc)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return soc;
}

std::string processorName(const fs::path& systemRoot, std::string_view cpuinfo) {
  const std::string cores = armCoreNames(cpuinfo);
  // No ARM core names means an x86-style cpuinfo: the brand from "model name" is used, which is
  // empty on an arm64 kernel without implementer lines.
  if (cores.empty()) return collapsedSpaces(keyedValue(cpuinfo, "model name"));
  // 32-bit ARM kernels also write a "model name", but only the architecture ("ARMv7
  // Processor rev 3 (v7l)"); the implementer and part say which cores these are.
  std::string soc = keyedValue(cpuinfo, "Hardware");
  // The "Hardware" line of /proc/cpuinfo comes before the device tree.
  if (soc.empty()) soc = deviceTreeSoc(systemRoot);
  // "BCM2711 (Cortex-A72)" with a SoC, else only the cores' names.
  return soc.empty() ? cores : soc + " (" + cores + ")";
}

// Distinct (physical id, core id) pairs over the processor blocks; 0 when no block has both.
std::int64_t physicalCoreCount(std::string_view cpuinfo) {
  std::set<std::pair<std::string, std::string>> cores;
  std::string physicalId, coreId;
  // Resets both ids after each block so that one block's id never pairs with the next block's.
  const auto endBlock = [&] {
    if (!physicalId.empty() && !coreId.empty()) cores.emplace(physicalId, coreId);
    physicalId.clear();
    coreId.clear();
  };
  while (!cpuinfo.empty()) {
    const auto end = cpuinfo.find('\n');
    const std::string_view line = cpuinfo.substr(0, end);
    cpuinfo = end == std::string_view::npos ? std::string_view() : cpuinfo.substr(end + 1);
    const auto colon = line.find(':');
    // A blank line ends a processor block even if it holds a colon-free remainder of spaces.
    if (trimmed(line).empty()) {
      endBlock();
    } else if (colon != std::string_view::npos) {
      const auto key = trimmed(line.substr(0, colon));
      if (key == "physical id") physicalId = decodedText(line.substr(colon + 1));
      if (key == "core id") coreId = decodedText(line.substr(colon + 1));
    }
  }
  // The last block often has no blank line after it and would otherwise be lost.
  endBlock();
  // Eight blocks with physical id 0 and core ids 0 to 3 each twice give 4; cpuinfo texts that list
  // neither id, as ARM ones do, give 0.
  return static_cast<std::int64_t>(cores.size());
}

// The same feature sets the model runtime's kernel table asks the processor for.
VectorExtension vectorExtension(std::string_view cpuinfo) {
  // Only the first flags line is read, taking every logical CPU to share it; without any, as on
  // ARM, the result is Baseline.
  const auto flagLines = keyedValues(cpuinfo, "flags");
  if (flagLines.empty()) return VectorExtension::Baseline;
  const auto flags = words(flagLines.front());
  const auto has = [&](std::string_view flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  };
  // AVX-512 is looked at only once the AVX2 set is complete, so a processor with avx512f but no
  // f16c rates Baseline.
  if (!(has("avx2") && has("fma") && has("f16c"))) return VectorExtension::Baseline;
  if (has("avx512f") && has("avx512bw") && has("avx512vl") && has("avx512_vnni"))
    return VectorExtension::Avx512;
  return VectorExtension::Avx2;
}

// ---- Chassis and heat

// SMBIOS chassis type codes (DMTF DSP0134, "System Enclosure or Chassis Types").
FormFactor formFactor(const fs::path& systemRoot) {
  // A missing or non-numeric file gives Unknown, as does any code not listed below.
  const auto code = parseInteger<int>(readText(systemRoot / "sys/class/dmi/id/chassis_type"));
  if (!code) return FormFactor::Unknown;
  switch (*code) {
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 13:
    case 15:
    case 24:
      return FormFactor::Desktop;
    case 17:
    case 23:
    case 25:
    case 28:
    case 29:
      return FormFactor::Server;
    case 8:
    case 9:
    case 10:
    case 11:
    case 14:
    case 30:
    case 31:
    case 32:
      return FormFactor::Portable;
    case 16:
    case 33:
    case 34:
    case 35:
    case 36:
      return FormFactor::Compact;
    default:
      return FormFactor::Unknown;
  }
}

// The entries of `folder` whose names are `prefix` followed by a number. Under /sys these
// are often symbolic links to the device's folder, which is what is meant; nothing below
// them is walked.
std::vector<fs::path> numberedEntries(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> entries;
  std::error_code error;
  // A missing folder or an iteration error ends the list with what was found so far, without
  // throwing.
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // "thermal_zone0" is kept; under "cpu", "cpufreq" is refused since "freq" is no number, and a
    // bare "cpu" since the empty rest does not parse.
    if (name.starts_with(prefix) && parseInteger<unsigned>(std::string_view(name).substr(prefix.size())))
      entries.push_back(entry->path());
  }
  return entries;
}

std::optional<std::int64_t> readInteger(const fs::path& file) {
  return parseInteger<std::int64_t>(readText(file));
}

std::optional<double> thermalHeadroomCelsius(const fs::path& systemRoot) {
  std::optional<double> least;
  for (const auto& zone : numberedEntries(systemRoot / "sys/class/thermal", "thermal_zone")) {
    // Millidegrees Celsius; a zone that reads 0 or less has no working sensor.
    const auto temperature = readInteger(zone / "temp");
    // A zone without a readable temperature is skipped entirely.
    if (!temperature || *temperature <= 0) continue;
    std::optional<std::int64_t> lowestTrip;
    // Trip points are numbered from 0; the scan stops at the first missing type, after 32 at most,
    // and active and other types are passed over.
    for (int trip = 0; trip < 32; ++trip) {
      const std::string type = readText(zone / ("trip_point_" + std::to_string(trip) + "_type"));
      if (type.empty()) break;
      if (type != "passive" && type != "hot" && type != "critical") continue;
      const auto tripTemperature = readInteger(zone / ("trip_point_" + std::to_string(trip) + "_temp"));
      if (tripTemperature && *tripTemperature > 0 && (!lowestTrip || *tripTemperature < *lowestTrip))
        lowestTrip = tripTemperature;
    }
    if (!lowestTrip) continue;
    // A zone at 45000 with passive 95000 and critical 105000 has 95000 as its lowest trip and 50.0
    // °C of headroom; above a trip point the headroom is negative.
    const double headroom = static_cast<double>(*lowestTrip - *temperature) / 1000.0;
    // The least over all zones is kept, so one hot zone rules the result.
    if (!least || headroom < *least) least = headroom;
  }
  return least;
}

bool reportsThrottling(const fs::path& systemRoot) {
  const fs::path cpuFolder = systemRoot / "sys/devices/system/cpu";
  for (const auto& cpu : numberedEntries(cpuFolder, "cpu"))
    if (readInteger(cpu / "thermal_throttle" / "core_throttle_count")) return true;
  for (const auto& policy : numberedEntries(cpuFolder / "cpufreq", "policy"))
    if (readInteger(policy / "scaling_max_freq") && readInteger(policy / "cpuinfo_max_freq")) return true;
  return false;
}

bool frequencyLimited(const fs::path& systemRoot) {
  const fs::path cpuFolder = systemRoot / "sys/devices/system/cpu";
  for (const auto& cpu : numberedEntries(cpuFolder, "cpu"))
    for (const char* counter : {"core_throttle_count", "package_throttle_count"})
      if (const auto count = readInteger(cpu / "thermal_throttle" / counter); count && *count > 0)
        return true;
  for (const auto& policy : numberedEntries(cpuFolder / "cpufreq", "policy")) {
    const auto capped = readInteger(policy / "scaling_max_freq");
    const auto hardware = readInteger(policy / "cpuinfo_max_freq");
    // Integer form of "below 90 %": with a hardware maximum of 3000000, a cap of 2600000 gives
    // 26000000 < 27000000 and counts, 2800000 does not.
    if (capped && hardware && *hardware > 0 && *capped * 10 < *hardware * 9) return true;
  }
  return false;
}

// ---- Memory

std::optional<std::uint64_t> onlineMemoryBlockBytes(const fs::path& systemRoot) {
  const fs::path memoryFolder = systemRoot / "sys/devices/system/memory";
  const auto blockSizeText = readFile(memoryFolder / "block_size_bytes");
  if (!blockSizeText) return std::nullopt;
  // The kernel writes the block size in hexadecimal without a prefix ("8000000").
  const auto blockSize = parseInteger<std::uint64_t>(trimmed(*blockSizeText), 16);
  // A block size of 0 would make every product 0, so it counts as unreadable.
  if (!blockSize || *blockSize == 0) return std::nullopt;

  std::uint64_t onlineBlocks = 0;
  std::error_code error;
  for (fs::directory_iterator entry(memoryFolder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // substr(6) is what follows "memory"; only entries named "memory" plus a number are blocks.
    if (!name.starts_with("memory") || !parseInteger<std::uint64_t>(std::string_view(name).substr(6)))
      continue;
    // symlink_status looks at the entry itself without following a link; only a real folder counts
    // as a block.
    if (entry->symlink_status(error).type() != fs::file_type::directory) continue;
    // A block counts only when its "online" file reads exactly "1" after trimming.
    if (const auto online = readFile(entry->path() / "online"); online && trimmed(*online) == "1")
      ++onlineBlocks;
  }
  // No online block gives none so that MemTotal is used; the division guard refuses a product
  // beyond 64 bits. 128 blocks of 0x8000000 bytes make 16 GiB.
  if (onlineBlocks == 0 || onlineBlocks > UINT64_MAX / *blockSize) return std::nullopt;
  return onlineBlocks * *blockSize;
}

std::optional<std::uint64_t> memTotalBytes(const fs::path& systemRoot) {
  const auto meminfo = readFile(systemRoot / "proc/meminfo");
  if (!meminfo) return std::nullopt;
  // "MemTotal:       24682152 kB"
  const std::string memTotal = keyedValue(*meminfo, "MemTotal");
  const std::string_view value = memTotal;
  // Any unit but "kB" is refused, as is a value without one.
  if (!value.ends_with("kB")) return std::nullopt;
  const auto kibibytes = parseInteger<std::uint64_t>(trimmed(value.substr(0, value.size() - 2)));
  // 0 kB counts as unreadable, and the bound keeps the multiplication by 1024 from overflowing.
  if (!kibibytes || *kibibytes == 0 || *kibibytes > UINT64_MAX / 1024) return std::nullopt;
  return *kibibytes * 1024;
}

}  // namespace

SystemInfo readSystemInfo(const fs::path& systemRoot) {
  const fs::path dmi = systemRoot / "sys/class/dmi/id";
  const fs::path deviceTreeModel = systemRoot / "proc/device-tree/model";
  // Without /proc/cpuinfo the text is empty, so every fact taken from it comes out empty, 0 or
  // Baseline.
  const std::string cpuinfo = readFile(systemRoot / "proc/cpuinfo").value_or(std::string());
  const auto cpuList = readFile(systemRoot / "sys/devices/system/cpu/online");

  SystemInfo info;
  // DMI names come first; the device tree's model fills in on boards without DMI.
  info.modelIdentifier = firstText({dmi / "product_name", deviceTreeModel});
  info.cpuBrandString = keyedValue(cpuinfo, "model name");
  // arm64 kernels write no "model name", so the board's model names the chip instead.
  if (info.cpuBrandString.empty()) info.cpuBrandString = readText(deviceTreeModel);
  // Without the online list the count is 0, as it is for a malformed list.
  info.cpuCoreCount = cpuList ? countCpuList(*cpuList) : 0;
  info.productName = firstText({dmi / "product_family", deviceTreeModel});

  info.vendor = readText(dmi / "sys_vendor");
  info.processorName = processorName(systemRoot, cpuinfo);
  info.physicalCoreCount = physicalCoreCount(cpuinfo);
  info.vectorExtension = vectorExtension(cpuinfo);
  info.formFactor = formFactor(systemRoot);
  info.thermalHeadroomCelsius = thermalHeadroomCelsius(systemRoot);
  info.frequencyLimited = frequencyLimited(systemRoot);
  info.reportsThrottling = reportsThrottling(systemRoot);
  return info;
}

std::optional<std::uint64_t> readInstalledMemoryBytes(const fs::path& systemRoot) {
  const auto blocks = onlineMemoryBlockBytes(systemRoot);
  const auto memTotal = memTotalBytes(systemRoot);
  // The larger source wins: blocks of 16 GiB against a MemTotal of about 15 GiB give 16 GiB.
  if (blocks && memTotal) return std::max(*blocks, *memTotal);
  // With one source readable it alone is returned; with neither, none.
  return blocks ? blocks : memTotal;
}

}  // namespace mindloom
