#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

namespace spdlog {
class logger;
}

namespace mindloom::platform::files {

// One JSON file of the application's own state (the knowledge-base registry, a download
// record), read whole into memory and replaced whole.
//
// Reading never costs the user the file: one that cannot be read (not a regular file, larger
// than `maxBytes`, not JSON, or refused by the caller's decoding) is logged at error level
// and moved aside to "<name>.unreadable-<timestamp>" before anything can be saved over it.
// Should that move fail, the file is left in place and write() refuses until a later read
// finds it readable or gone.
// Writing is atomic (writeFileAtomically): a temporary 0600 file in the same folder, flushed,
// then renamed over the old one.
//
// Not thread-safe: one owner, or the owner's lock.
class JsonFile {
 public:
  // More than any registry or record of ours holds; the cap only keeps a damaged or hostile
  // file from filling memory.
  static constexpr std::uintmax_t kDefaultMaxBytes = 64 * 1024 * 1024;

  // `description` names the file in log lines: "Failed to load <description>: <reason>".
  // `logger` is the owner's and must outlive this object.
  JsonFile(std::filesystem::path path, std::string description, spdlog::logger& logger,
           std::uintmax_t maxBytes = kDefaultMaxBytes);
  JsonFile(const JsonFile&) = delete;
  JsonFile& operator=(const JsonFile&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  // Where the latest read moved the file it could not read; none when that read found the
  // file readable or absent, or could not move it.
  const std::optional<std::filesystem::path>& movedAside() const { return m_movedAside; }

  // The file's value as `decode` makes it from the parsed JSON; `decode` throws (any
  // std::exception) for a value of the wrong shape. None, with nothing logged, when the file
  // does not exist. None as well when the file cannot be read; the reason is then logged
  // ("Failed to load <description>: <reason>") and the file moved aside, which is logged too
  // ("Moved the unreadable <description> to <path>"). Throws nothing but what `decode` throws
  // outside std::exception.
  template <typename Decode>
  auto read(Decode&& decode) -> std::optional<std::invoke_result_t<Decode&, const nlohmann::json&>> {
    std::optional<std::invoke_result_t<Decode&, const nlohmann::json&>> value;
    readValue([&](const nlohmann::json& json) { value.emplace(decode(json)); });
    return value;
  }

  // Moves the file read last aside as an unreadable one is, for an owner that could use only
  // part of what it read: the next write saves that part without destroying the rest. Logs the
  // move ("Moved the unreadable <description> to <path>") or why it failed; movedAside() then
  // tells where it went, and a file that could not be moved is not saved over, as for read().
  // Never throws.
  void setAside();

  // How "/" inside strings is written: as it is, or as "\/" (which every JSON reader reads
  // back as "/"), for files whose readers expect the escaped form.
  enum class Slashes { AsIs, Escaped };

  // Replaces the file with `value`, creating its folder (0700) when missing. Throws FileError
  // when it cannot be written, or when an unreadable file sits there that could not be moved
  // aside; the old file is then unchanged. Bytes of text in `value` that are not UTF-8 are
  // written as U+FFFD.
  void write(const nlohmann::json& value, Slashes slashes = Slashes::AsIs);

 private:
  void readValue(const std::function<void(const nlohmann::json&)>& decode);
  void setAsideUnreadable(const std::string& reason);

  const std::filesystem::path m_path;
  const std::string m_description;
  spdlog::logger& m_logger;
  const std::uintmax_t m_maxBytes;
  // Set while an unreadable file could not be moved aside: saving would destroy it.
  bool m_unreadableInPlace = false;
  std::optional<std::filesystem::path> m_movedAside;
};

}  // namespace mindloom::platform::files
