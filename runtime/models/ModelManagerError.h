#pragma once

#include <exception>

namespace mindloom {

// The model manager's error. what() is the designed description:
//   DownloadInProgress   "A model is already being downloaded"
//   ModelAlreadyExists   "Model already exists"
//   ModelNotFound        "Model file not found"
//   DownloadFailed       "Model download failed"
//   InsufficientStorage  "Insufficient storage space"
// The manager raises DownloadInProgress; the download flow raises ModelNotFound when the
// scheme names no model it could fetch.
class ModelManagerError : public std::exception {
 public:
  enum class Kind {
    DownloadInProgress,
    ModelAlreadyExists,
    ModelNotFound,
    DownloadFailed,
    InsufficientStorage
  };

  explicit ModelManagerError(Kind kind) : m_kind(kind) {}

  Kind kind() const noexcept { return m_kind; }

  const char* what() const noexcept override {
    switch (m_kind) {
      case Kind::DownloadInProgress:
        return "A model is already being downloaded";
      case Kind::ModelAlreadyExists:
        return "Model already exists";
      case Kind::ModelNotFound:
        return "Model file not found";
      case Kind::DownloadFailed:
        return "Model download failed";
      case Kind::InsufficientStorage:
        return "Insufficient storage space";
    }
    return "Model download failed";
  }

 private:
  Kind m_kind;
};

}  // namespace mindloom
