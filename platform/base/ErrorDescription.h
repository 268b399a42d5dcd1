#pragma once

#include <exception>
#include <string>

namespace mindloom::platform {

// A caught error as alerts and logs describe it: the what() of a std::exception, which each
// area's error type makes its designed description, and "Unknown Error" for anything else.
std::string describe(const std::exception_ptr& error);

}  // namespace mindloom::platform
