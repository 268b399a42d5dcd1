#include "platform/base/ErrorDescription.h"

#include <gmock/gmock.h>

#include <stdexcept>

namespace mindloom::platform {
namespace {

TEST(ErrorDescriptionTest, DescribesAnErrorByItsWhatAndAnythingElseAsUnknown) {
  EXPECT_EQ(describe(std::make_exception_ptr(std::runtime_error("Model not loaded"))), "Model not loaded");
  // Something thrown that is not a std::exception has no text of its own.
  EXPECT_EQ(describe(std::make_exception_ptr(42)), "Unknown Error");
}

}  // namespace
}  // namespace mindloom::platform
