#include "platform/files/SafePath.h"

#include <string>

namespace mindloom::platform::files {

std::optional<std::filesystem::path> childPath(const std::filesystem::path& root,
                                               std::string_view relativeName) {
  if (relativeName.empty() || relativeName.front() == '/') return std::nullopt;
  if (relativeName.find('\0') != std::string_view::npos || relativeName.find('\\') != std::string_view::npos)
    return std::nullopt;
  const std::filesystem::path relative{std::string(relativeName)};
  for (const auto& component : relative) {
    const std::string text = component.string();
    if (text == "." || text == "..") return std::nullopt;
  }
  return (root / relative).lexically_normal();
}

}  // namespace mindloom::platform::files
