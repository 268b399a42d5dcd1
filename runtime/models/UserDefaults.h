#pragma once

// The user defaults: a QSettings file in INI form (AppPaths::settingsFile()) whose values are
// texts; structured values are stored as compact JSON text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mindloom {

// The model configuration scheme in force (ModelManager).
inline constexpr std::string_view kCurrentModelSchemeKey = "CurrentModelScheme";
// The chat models downloaded by the running process (ModelManager).
inline constexpr std::string_view kDownloadedModelsKey = "DownloadedModels";
// The model hub's base address; the public hub when unset.
inline constexpr std::string_view kHubEndpointKey = "HubEndpoint";

// Reads and writes one settings file. Each call opens the file anew, so instances on the same
// file see each other's writes. Reentrant: an instance may be used from one thread at a time.
class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path file);

  // The value under `key` when one is stored and it is a text; none otherwise.
  std::optional<std::string> text(std::string_view key) const;
  // Stores `value` under `key` and writes the file, creating its folder (0700) when missing.
  // Returns false when the file cannot be written.
  bool setText(std::string_view key, std::string_view value);

  const std::filesystem::path& file() const { return m_file; }

 private:
  const std::filesystem::path m_file;
};

// The configured model hub address: the HubEndpoint setting, else the public hub. Not yet
// validated; platform::hub::hubEndpointFromEnvironment applies MINDLOOM_HUB_ENDPOINT and the
// address rules when a client is made.
std::string hubEndpointSetting(const UserDefaults& defaults);

}  // namespace mindloom
