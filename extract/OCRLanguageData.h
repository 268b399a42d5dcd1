#pragma once

#include <filesystem>
#include <string>

namespace mindloom {

// Whether Tesseract loads the language data that text recognition reads (OCRService's "eng"):
// from `dataFolder`, or, when it is empty, from where Tesseract looks (the folder it was built
// with, or TESSDATA_PREFIX). This data is the build's OCR model; it comes with the system's
// Tesseract packages, not from the model hub. Loads the data once per call (a tenth of a
// second); never throws.
bool isOCRLanguageInstalled(const std::filesystem::path& dataFolder = {},
                            const std::string& language = "eng");

}  // namespace mindloom
