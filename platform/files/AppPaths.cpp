#include "platform/files/AppPaths.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/files/FileError.h"

namespace mindloom::platform::files {
namespace {

constexpr const char* kApplicationName = "Mindloom";

std::mutex& overrideMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::filesystem::path>& overrideRoot() {
  static std::optional<std::filesystem::path> root;
  return root;
}
std::optional<std::filesystem::path> testRoot() {
  std::lock_guard lock(overrideMutex());
  return overrideRoot();
}

// An XDG variable counts only when it holds an absolute path, as the XDG base-directory rules
// say; otherwise the home-relative default applies. Without a home there is no default: a
// shared folder such as /tmp would let other users read, or plant, the application's files.
std::filesystem::path baseFolder(const char* variable, const char* homeRelativeDefault) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/')
    throw FileError(fmt::format("neither HOME nor {} is set to an absolute path, so the application has "
                                "no folder for its files",
                                variable),
                    std::make_error_code(std::errc::no_such_file_or_directory));
  return std::filesystem::path(home) / homeRelativeDefault;
}

}  // namespace

std::filesystem::path AppPaths::documentsFolder() {
  if (auto root = testRoot()) return *root / "Documents";
  return baseFolder("XDG_DATA_HOME", ".local/share") / kApplicationName;
}

std::filesystem::path AppPaths::cachesFolder() {
  if (auto root = testRoot()) return *root / "Caches";
  return baseFolder("XDG_CACHE_HOME", ".cache") / kApplicationName;
}

std::filesystem::path AppPaths::settingsFile() {
  if (auto root = testRoot()) return *root / "settings.conf";
  return baseFolder("XDG_CONFIG_HOME", ".config") / kApplicationName / "Mindloom.conf";
}

void AppPaths::overrideRootForTesting(std::optional<std::filesystem::path> root) {
  std::lock_guard lock(overrideMutex());
  overrideRoot() = std::move(root);
}

}  // namespace mindloom::platform::files
