/*
 * Resolves model file names regardless of ASCII letter case, comparing lower-cased names against
 * the lower-case names callers pass in.
 */
#include "platform/inference/ModelFolder.h"

#include <algorithm>
#include <optional>

namespace mindloom::platform::inference {

std::string lowerCaseAscii(std::string_view name) {
  std::string lower(name);
  // Through unsigned char, only A-Z change; other bytes, including UTF-8 sequences, pass through
  // untouched and the locale plays no part.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return lower;
}

std::filesystem::path findModelFile(const std::filesystem::path& folder, std::string_view lowerCaseName) {
  const std::filesystem::path exact = folder / lowerCaseName;
  std::error_code error;
  if (std::filesystem::exists(exact, error)) return exact;
  std::optional<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (lowerCaseAscii(entry.path().filename().string()) != lowerCaseName) continue;
    // Keeping the smallest path makes the choice independent of directory order. A listing error
    // ends the loop with the fallback path.
    if (!found || entry.path() < *found) found = entry.path();
  }
  return found.value_or(exact);
}

bool hasSafetensorsExtension(const std::filesystem::path& file) {
  return lowerCaseAscii(file.extension().string()) == ".safetensors";
}

}  // namespace mindloom::platform::inference
