/*
 * Silences Leptonica's messages for the whole process, once however many threads call it.
 */
#include "extract/detail/Leptonica.h"

#include <leptonica/allheaders.h>

#include <mutex>

namespace mindloom::extract::detail {

void quietLeptonica() {
  static std::once_flag once;
  std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

}  // namespace mindloom::extract::detail
