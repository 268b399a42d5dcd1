/*
 * Frees a Leptonica image owned by a PixImage through pixDestroy.
 */
#include "extract/PixImage.h"

#include <leptonica/allheaders.h>

namespace mindloom::extract {

void PixDeleter::operator()(Pix* pix) const noexcept { pixDestroy(&pix); }

}  // namespace mindloom::extract
