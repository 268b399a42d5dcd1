#include "tests/runtime/FakeSystemRoot.h"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace mindloom::testing {

FakeSystemRoot& FakeSystemRoot::write(const std::filesystem::path& relativePath, std::string_view bytes) {
  const auto file = path() / relativePath;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!stream) throw std::runtime_error("cannot write " + file.string());
  return *this;
}

FakeSystemRoot& FakeSystemRoot::remove(const std::filesystem::path& relativePath) {
  std::filesystem::remove_all(path() / relativePath);
  return *this;
}

FakeSystemRoot& FakeSystemRoot::dmi(std::string_view productName, std::string_view productFamily) {
  write("sys/class/dmi/id/product_name", std::string(productName) + "\n");
  return write("sys/class/dmi/id/product_family", std::string(productFamily) + "\n");
}

FakeSystemRoot& FakeSystemRoot::deviceTreeModel(std::string_view model) {
  return write("proc/device-tree/model", std::string(model) + '\0');
}

FakeSystemRoot& FakeSystemRoot::cpuinfo(std::string_view text) { return write("proc/cpuinfo", text); }

FakeSystemRoot& FakeSystemRoot::onlineCpus(std::string_view list) {
  return write("sys/devices/system/cpu/online", std::string(list) + "\n");
}

FakeSystemRoot& FakeSystemRoot::memTotalKiB(std::uint64_t kibibytes) {
  return write("proc/meminfo",
               fmt::format("MemTotal:       {} kB\nMemFree:          123456 kB\n", kibibytes));
}

FakeSystemRoot& FakeSystemRoot::memoryBlocks(std::uint64_t blockSizeBytes, int online, int offline) {
  write("sys/devices/system/memory/block_size_bytes", fmt::format("{:x}\n", blockSizeBytes));
  write("sys/devices/system/memory/auto_online_blocks", "online\n");
  for (int block = 0; block < online + offline; ++block)
    write(fmt::format("sys/devices/system/memory/memory{}/online", block), block < online ? "1\n" : "0\n");
  return *this;
}

}  // namespace mindloom::testing
