#include "platform/base/ErrorDescription.h"

#include <fmt/format.h>

#include <cerrno>

namespace mindloom::platform {

namespace {

class StorageCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "storage"; }
  std::string message(int condition) const override {
    return condition == static_cast<int>(StorageCondition::Damaged) ? "damaged file" : "storage condition";
  }
};

// " <text>", or nothing for an empty text: a path named in a sentence only when there is one.
std::string named(const std::filesystem::path& path) {
  return path.empty() ? std::string() : " " + path.string();
}

bool isSystemError(const std::error_code& code) {
  return code.category() == std::generic_category() || code.category() == std::system_category();
}

std::string storageFailureText(const std::error_code& code, const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  // std::errc has no name for a used-up quota.
  if (code == std::errc::no_space_on_device || (isSystemError(code) && code.value() == EDQUOT))
    return fmt::format("There is no space left on the disk{}. Free some space on it, then try again.",
                       folder.empty() ? std::string() : " that holds " + folder.string());
  if (code == std::errc::read_only_file_system)
    return fmt::format("The folder{} cannot be written to. Make it writable, then try again.", named(folder));
  // Denied on the file or on its folder (a file cannot be made in a folder that may not be
  // written): the error does not tell which.
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
    return file.empty() ? std::string(
                              "Permission denied. Allow your user to read and write the files of the "
                              "application and their folder, then try again.")
                        : fmt::format(
                              "Permission denied for {}. Allow your user to read and write it and its "
                              "folder, then try again.",
                              file.string());
  if (code == StorageCondition::Damaged)
    return fmt::format("The file{} is damaged and cannot be read. Restore it from a backup if you have one.",
                       named(file));
  if (code == std::errc::io_error)
    return fmt::format("The disk{} could not be read or written. Check the disk, then try again.",
                       folder.empty() ? std::string() : " that holds " + folder.string());
  if (code == std::errc::device_or_resource_busy)
    return fmt::format("The file{} is in use by another program. Close that program, then try again.",
                       named(file));
  const std::string subject = file.empty() ? std::string("A file") : file.string();
  // The system's reasons are plain words; a library's own are not, and go to the log only.
  if (isSystemError(code))
    return fmt::format("{} could not be read or written: {}. Try again.", subject, code.message());
  return fmt::format("{} could not be read or written. Try again.", subject);
}

}  // namespace

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "Unknown Error";
  }
}

std::string describeForUser(const std::exception_ptr& error, const std::filesystem::path& file) {
  try {
    std::rethrow_exception(error);
  } catch (const std::filesystem::filesystem_error& failure) {
    return storageFailureText(failure.code(), failure.path1().empty() ? file : failure.path1());
  } catch (const std::system_error& failure) {
    return storageFailureText(failure.code(), file);
  } catch (const std::exception& failure) {
    // An error that carries the failure behind it (std::throw_with_nested) is told by that.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&failure);
    if (nested && nested->nested_ptr()) return describeForUser(nested->nested_ptr(), file);
    return failure.what();
  } catch (...) {
    return describe(error);
  }
}

const std::error_category& storageCategory() noexcept {
  static const StorageCategory category;
  return category;
}

std::error_condition make_error_condition(StorageCondition condition) noexcept {
  return {static_cast<int>(condition), storageCategory()};
}

}  // namespace mindloom::platform
