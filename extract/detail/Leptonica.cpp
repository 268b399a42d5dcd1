#include "ingest/detail/Leptonica.h"

#include <leptonica/allheaders.h>

#include <mutex>

namespace mindloom::ingest::detail {

void quietLeptonica() {
  static std::once_flag once;
  std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

}  // namespace mindloom::ingest::detail
