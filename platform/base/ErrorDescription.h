#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>

namespace mindloom::platform {

// A caught error as alerts and logs describe it: the what() of a std::exception, which each
// area's error type makes its designed description, and "Unknown Error" for anything else.
std::string describe(const std::exception_ptr& error);

// A caught error as the user is told of it. A failure of the storage (a std::system_error:
// std::filesystem::filesystem_error, a system call's error number, SQLite's SqliteError)
// becomes what happened and what to do, in plain words, naming the file the error names or
// else `file` (the file, or folder, that was being read or written):
//   no space left (ENOSPC, EDQUOT, SQLITE_FULL):
//     "There is no space left on the disk that holds <folder>. Free some space on it, then try again."
//   a read-only folder or file system (EROFS, SQLITE_READONLY):
//     "The folder <folder> cannot be written to. Make it writable, then try again."
//   no permission (EACCES, EPERM, SQLITE_PERM):
//     "Permission denied for <file>. Allow your user to read and write it and its folder, then try again."
//   a damaged file (StorageCondition::Damaged: SQLITE_CORRUPT, SQLITE_NOTADB):
//     "The file <file> is damaged and cannot be read. Restore it from a backup if you have one."
//   the disk failing (EIO, SQLITE_IOERR):
//     "The disk that holds <folder> could not be read or written. Check the disk, then try again."
//   in use elsewhere (EBUSY, SQLITE_BUSY, SQLITE_LOCKED):
//     "The file <file> is in use by another program. Close that program, then try again."
//   any other: "<file> could not be read or written: <the system's reason>. Try again." (the
//     reason only for a system error number; a library's own wording is left out).
// <folder> is the folder that holds the file; without any file the texts name none. An error
// that carries the failure behind it (std::throw_with_nested) is told by that failure. Anything
// else is described as describe() does: those texts are designed for the user already. The
// library's own wording ("filesystem error: cannot create temporary file", "attempt to write a
// readonly database") is describe()'s, for the log.
std::string describeForUser(const std::exception_ptr& error, const std::filesystem::path& file = {});

// Conditions of storage failures that std::errc has no name for. A storage library's error
// category (platform/sqlite's) maps its codes to these and to std::errc, so describeForUser
// reads every library's errors in one place.
enum class StorageCondition { Damaged = 1 };
const std::error_category& storageCategory() noexcept;
std::error_condition make_error_condition(StorageCondition condition) noexcept;

}  // namespace mindloom::platform

template <>
struct std::is_error_condition_enum<mindloom::platform::StorageCondition> : std::true_type {};
