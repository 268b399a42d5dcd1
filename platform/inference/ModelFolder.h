#pragma once

// File names inside a model folder. A folder may name its files in another letter case than
// the hub does ("CONFIG.JSON", "model.SafeTensors"); the model cache counts such a folder as
// complete, so loading has to find those files as well.

#include <filesystem>
#include <string>
#include <string_view>

namespace mindloom::platform::inference {

// `name` with A-Z turned to a-z; other bytes as they are.
std::string lowerCaseAscii(std::string_view name);

// The path of the file in `folder` named `lowerCaseName` in any letter case: the exact name
// when that exists, else the first matching entry in name order, else folder / lowerCaseName
// (so that a later "missing" error names the expected file).
std::filesystem::path findModelFile(const std::filesystem::path& folder, std::string_view lowerCaseName);

// True when `file` has the extension ".safetensors" in any letter case.
bool hasSafetensorsExtension(const std::filesystem::path& file);

}  // namespace mindloom::platform::inference
