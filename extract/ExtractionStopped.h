#pragma once

#include <exception>

namespace mindloom {

// Thrown by text extraction when its stop token is asked to stop: between blocks of a file
// being read, and between the pages of a document being read or recognised. Not a failure of
// the file: the caller sets the file aside unfinished, to be done again from its start.
class ExtractionStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "Text extraction stopped"; }
};

}  // namespace mindloom
