#include "runtime/startup/DownloadPromptModel.h"

#include <fmt/format.h>

#include <vector>

#include "platform/base/ByteCountFormatter.h"

namespace mindloom {
namespace {

// The prompt writes a model's size as the desktop writes file sizes, in megabytes or gigabytes.
constexpr unsigned kPromptUnits =
    platform::ByteCountFormatter::Megabytes | platform::ByteCountFormatter::Gigabytes;

}  // namespace

std::string DownloadPromptModel::promptText() const {
  std::vector<std::string> lines;
  if (llmModel)
    lines.push_back(fmt::format("LLM Model: {} ({})", llmModel->displayName,
                                platform::ByteCountFormatter(kPromptUnits).string(llmModel->fileSizeBytes)));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace mindloom
