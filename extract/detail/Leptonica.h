#pragma once

namespace mindloom::extract::detail {

// Leptonica reports every damaged image on standard error; the readers turn such failures
// into errors of their own, so its messages are turned off once for the process.
void quietLeptonica();

}  // namespace mindloom::extract::detail
