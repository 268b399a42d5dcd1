#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mindloom {

// What a folder chosen for import holds: the files to import and what could not be listed.
struct FolderContents {
  // An entry below the folder, or the folder itself, that could not be listed, and why
  // ("could not be listed: <reason>").
  struct UnlistedEntry {
    std::filesystem::path path;
    std::string reason;
    friend bool operator==(const UnlistedEntry&, const UnlistedEntry&) = default;
  };
  std::vector<std::filesystem::path> files;
  std::vector<UnlistedEntry> unlisted;
};

// The regular files in the folder and all its subfolders, depth first in the order the file
// system lists them, not sorted, no extension filter. Hidden files and folders (a name starting
// with ".") are skipped with everything in them. Symbolic links are not followed and not
// returned, so a link to a file outside the folder or a link loop adds nothing.
// An entry whose type cannot be read, or a subfolder that cannot be listed, is skipped and
// reported in `unlisted`, and the walk goes on; so does a listing that fails part-way, which is
// opened again to go on after the entries it gave. A folder that cannot be listed at all gives
// no file and itself as unlisted. Never throws; thread-safe, and waits on nothing but the file
// system.
FolderContents listFolder(const std::filesystem::path& folder);

}  // namespace mindloom
