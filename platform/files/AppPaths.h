#pragma once

#include <filesystem>
#include <optional>

namespace mindloom::platform::files {

// Where the application keeps its files, following the XDG base directories:
//   documents  $XDG_DATA_HOME/Mindloom   (~/.local/share/Mindloom): registry, graph databases,
//              vector stores, import queue, chat history
//   caches     $XDG_CACHE_HOME/Mindloom  (~/.cache/Mindloom): downloaded models
//   settings   $XDG_CONFIG_HOME/Mindloom/Mindloom.conf (~/.config/...): user defaults
// The folders are not created here; their users create them (0700) before writing.
// Each throws FileError when neither its XDG variable nor HOME holds an absolute path.
// Thread-safe.
class AppPaths {
 public:
  static std::filesystem::path documentsFolder();
  static std::filesystem::path cachesFolder();
  static std::filesystem::path settingsFile();

  // Puts all three under `root` ("Documents", "Caches", "settings.conf"), or back to the
  // real locations with none. For tests; set it before the code under test runs.
  static void overrideRootForTesting(std::optional<std::filesystem::path> root);
};

}  // namespace mindloom::platform::files
