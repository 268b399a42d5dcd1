#include "extract/OCRLanguageData.h"

#include <tesseract/baseapi.h>

namespace mindloom {

bool isOCRLanguageInstalled(const std::filesystem::path& dataFolder, const std::string& language) {
  tesseract::TessBaseAPI api;
  // Tesseract's complaint about missing data goes to this file; the result says it.
  api.SetVariable("debug_file", "/dev/null");
  const std::string folder = dataFolder.string();
  const bool loaded =
      api.Init(folder.empty() ? nullptr : folder.c_str(), language.c_str(), tesseract::OEM_DEFAULT) == 0;
  api.End();
  return loaded;
}

}  // namespace mindloom
