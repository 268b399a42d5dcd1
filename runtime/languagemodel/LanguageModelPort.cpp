/*
 * Implements the default blocking complete() on top of stream(): the pieces are appended in order,
 * and the error handed to onFinished is rethrown after stream() returns.
 */
#include "runtime/languagemodel/LanguageModelPort.h"

namespace mindloom {

std::string LanguageModelPort::complete(LLMRequest request, std::stop_token stop) {
  std::string answer;
  std::exception_ptr failure;
  stream(std::move(request),
         {.onPiece = [&answer](std::string_view piece) { answer += piece; },
          .onFinished = [&failure](std::exception_ptr error) { failure = std::move(error); }},
         std::move(stop));
  if (failure) std::rethrow_exception(failure);
  return answer;
}

}  // namespace mindloom
