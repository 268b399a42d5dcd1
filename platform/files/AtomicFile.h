#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace mindloom::platform::files {

// Replaces `file` with `bytes` so that a reader, or the file after a crash, holds either the
// old or the new contents whole: a temporary file created with mode 0600 in the same folder,
// written, flushed to disk, then renamed over the target. The folder must exist.
// Throws FileError; the old file is then unchanged and no temporary file is left behind.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

// Removes what writeFileAtomically leaves in `folder` when the process ends during a write:
// regular files named ".<name>.tmp-XXXXXX" whose <name> `isTarget` accepts. Call it before
// anything writes into the folder. Returns how many it removed; never throws.
std::size_t removeLeftoverTemporaryFiles(const std::filesystem::path& folder,
                                         const std::function<bool(std::string_view name)>& isTarget);

// Moves a file that could not be read to "<name>.unreadable-<UTC timestamp>" in the same
// folder, so that saving over it cannot destroy what it holds. Returns the new path.
// Throws FileError.
std::filesystem::path moveAside(const std::filesystem::path& file);

// Creates the folder and any missing parents with mode 0700. An existing folder is left as
// it is. Throws FileError.
void createPrivateFolders(const std::filesystem::path& folder);

// Replaces the rename step of writeFileAtomically and moveAside, so tests can make it fail;
// an empty function restores the real one. Not thread-safe: set it before the code under
// test runs.
using RenameFunction = std::function<int(const char* from, const char* to)>;
void setRenameFunctionForTesting(RenameFunction rename);

}  // namespace mindloom::platform::files
