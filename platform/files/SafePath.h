#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace mindloom::platform::files {

// Joins a name that came from outside (an identifier, a repository file name, a store name)
// to `root`, or none when the name could leave the root: empty, absolute, holding a NUL,
// a backslash, or a "." or ".." component. The result is root / name, lexically normal.
std::optional<std::filesystem::path> childPath(const std::filesystem::path& root,
                                               std::string_view relativeName);

}  // namespace mindloom::platform::files
