#include "platform/base/ErrorDescription.h"

namespace mindloom::platform {

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "Unknown Error";
  }
}

}  // namespace mindloom::platform
