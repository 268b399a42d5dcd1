#include "platform/tokenizers/detail/Regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "platform/tokenizers/detail/JsonFields.h"

namespace mindloom::platform::tokenizers::detail {
namespace {

// The real pre-tokenizer patterns need a few steps per match; these bounds are far above
// that and far below what would stall encoding or exhaust memory.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
constexpr std::size_t kJitStackBytes = 1 << 20;

std::string errorText(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return fmt::format("error {}", code);
  return reinterpret_cast<const char*>(buffer);
}

struct MatchResources {
  MatchResources() {
    context = pcre2_match_context_create(nullptr);
    data = pcre2_match_data_create(1, nullptr);
    jitStack = pcre2_jit_stack_create(32 * 1024, kJitStackBytes, nullptr);
    if (!context || !data || !jitStack) throw std::bad_alloc();
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_heap_limit(context, kHeapLimitKiB);
    pcre2_jit_stack_assign(context, nullptr, jitStack);
  }
  ~MatchResources() {
    pcre2_jit_stack_free(jitStack);
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
  }
  MatchResources(const MatchResources&) = delete;
  MatchResources& operator=(const MatchResources&) = delete;

  pcre2_match_context* context = nullptr;
  pcre2_match_data* data = nullptr;
  pcre2_jit_stack* jitStack = nullptr;
};

// A JIT stack must not be shared by threads matching at the same time, and creating one per
// call would map memory for every piece of text.
MatchResources& threadResources() {
  thread_local MatchResources resources;
  return resources;
}

}  // namespace

Regex::Regex(std::string_view pattern, bool literal, std::string_view owner) {
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  // PCRE2 refuses PCRE2_UCP beside PCRE2_LITERAL, and a literal has no classes it would change.
  const std::uint32_t options = PCRE2_UTF | (literal ? PCRE2_LITERAL : PCRE2_UCP);
  m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                         &errorOffset, nullptr);
  if (!m_code)
    throw TokenizerError(
        fmt::format("{} pattern does not compile at offset {}: {}", owner, errorOffset, errorText(error)));
  // Without JIT support the interpreter runs the same pattern, only slower.
  pcre2_jit_compile(m_code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(m_code); }

void Regex::findAll(std::string_view text, std::vector<Match>& matches) const {
  matches.clear();
  MatchResources& resources = threadResources();
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    const int result =
        pcre2_match(m_code, subject, text.size(), at, PCRE2_NO_UTF_CHECK, resources.data, resources.context);
    if (result == PCRE2_ERROR_NOMATCH) break;
    if (result < 0)
      throw TokenizerError(fmt::format("pre-tokenizer pattern failed on the text: {}", errorText(result)));
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(resources.data);
    if (range[1] > range[0]) {
      matches.push_back({range[0], range[1]});
      at = range[1];
    } else {
      // An empty match would be found again at the same place: step over one character.
      at = range[0] + 1;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
  }
}

}  // namespace mindloom::platform::tokenizers::detail
