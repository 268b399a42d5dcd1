#include "ingest/PixImage.h"

#include <leptonica/allheaders.h>

namespace mindloom::ingest {

void PixDeleter::operator()(Pix* pix) const noexcept { pixDestroy(&pix); }

}  // namespace mindloom::ingest
