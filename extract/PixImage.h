#pragma once

#include <memory>

// Leptonica's image; callers that make or read one include <leptonica/allheaders.h>.
struct Pix;

namespace mindloom::extract {

struct PixDeleter {
  void operator()(Pix* pix) const noexcept;
};

// An image in Leptonica's form, the form the recognizer reads, owned. Empty for none.
using PixImage = std::unique_ptr<Pix, PixDeleter>;

}  // namespace mindloom::extract
