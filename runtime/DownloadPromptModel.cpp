#include "runtime/DownloadPromptModel.h"

#include <fmt/format.h>

#include <vector>

namespace mindloom {
namespace {

std::string withoutTrailingZeros(std::string number) {
  if (number.find('.') == std::string::npos) return number;
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return number;
}

}  // namespace

std::string formatByteCount(std::int64_t bytes) {
  constexpr double kMegabyte = 1e6;
  constexpr double kGigabyte = 1e9;
  const auto value = static_cast<double>(bytes);
  if (value >= kGigabyte) return withoutTrailingZeros(fmt::format("{:.2f}", value / kGigabyte)) + " GB";
  return withoutTrailingZeros(fmt::format("{:.1f}", value / kMegabyte)) + " MB";
}

std::string DownloadPromptModel::promptText() const {
  std::vector<std::string> lines;
  if (llmModel)
    lines.push_back(
        fmt::format("LLM Model: {} ({})", llmModel->displayName, formatByteCount(llmModel->fileSizeBytes)));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace mindloom
