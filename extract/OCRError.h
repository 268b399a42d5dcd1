#pragma once

#include <exception>
#include <string>

namespace mindloom {

// The text recognizer's error; what() is the designed description:
//   ExtractionFailed       "Text recognition failed: <message>"
//   ModelNotLoaded         "OCR model not loaded, please download and configure OCR model first"
//   ImageProcessingFailed  "Image processing failed"
// The recognizer raises ExtractionFailed and ImageProcessingFailed; ModelNotLoaded exists for
// callers.
class OCRError : public std::exception {
 public:
  enum class Kind { ExtractionFailed, ModelNotLoaded, ImageProcessingFailed };

  static OCRError extractionFailed(const std::string& message) {
    return OCRError(Kind::ExtractionFailed, "Text recognition failed: " + message);
  }
  static OCRError modelNotLoaded() {
    return OCRError(Kind::ModelNotLoaded,
                    "OCR model not loaded, please download and configure OCR model first");
  }
  static OCRError imageProcessingFailed() {
    return OCRError(Kind::ImageProcessingFailed, "Image processing failed");
  }

  Kind kind() const noexcept { return m_kind; }
  const char* what() const noexcept override { return m_description.c_str(); }

 private:
  OCRError(Kind kind, std::string description) : m_kind(kind), m_description(std::move(description)) {}

  Kind m_kind;
  std::string m_description;
};

}  // namespace mindloom
