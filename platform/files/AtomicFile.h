#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

namespace mindloom::platform::files {

// Replaces `file` with `bytes` so that a reader, or the file after a crash, holds either the
// old or the new contents whole: a temporary file created with mode 0600 in the same folder,
// written, flushed to disk, then renamed over the target. The folder must exist.
// Throws FileError; the old file is then unchanged and no temporary file is left behind.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

// The same for contents made in pieces: `produce` hands each piece to the writer it is given,
// which writes it at once, so the whole contents are never held. The written part is flushed
// to disk as the pieces come, so the flush before the rename has little left to do. `stop` is
// checked before each piece and each flush: once it is requested, the temporary file is
// removed, the old file is unchanged, and the call returns false. Throws FileError, or what
// `produce` throws, with the same guarantees.
using PieceWriter = std::function<void(std::string_view piece)>;
bool writeFileAtomically(const std::filesystem::path& file,
                         const std::function<void(const PieceWriter& write)>& produce, std::stop_token stop);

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

// Called after each piece the writer of the piecewise writeFileAtomically has written, so tests
// can act at a known point of a write; an empty function calls nothing. Not thread-safe: set
// it before the code under test runs.
void setPieceWrittenFunctionForTesting(std::function<void()> pieceWritten);

}  // namespace mindloom::platform::files
