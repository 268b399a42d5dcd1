#include "platform/tokenizers/detail/Regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>

#include "platform/tokenizers/detail/JsonFields.h"

namespace mindloom::platform::tokenizers::detail {
namespace {

// The first try of a search gets this step limit and this much text past its start; real
// pre-tokenizer patterns find most matches (a word, a number, a run of spaces) within both,
// and the rare longer match costs a few retries with both doubled.
constexpr std::uint32_t kFirstStepLimit = 16;
constexpr std::size_t kFirstWindowBytes = 16;
// Far below what would exhaust memory.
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
  if (pattern.size() > kMaxPatternBytes)
    throw TokenizerError(fmt::format("{} pattern is longer than {} bytes", owner, kMaxPatternBytes));
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  // PCRE2 refuses PCRE2_UCP beside PCRE2_LITERAL, and a literal has no classes it would change.
  const std::uint32_t options = PCRE2_UTF | (literal ? PCRE2_LITERAL : PCRE2_UCP);
  m_code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                         &errorOffset, nullptr);
  if (!m_code)
    throw TokenizerError(
        fmt::format("{} pattern does not compile at offset {}: {}", owner, errorOffset, errorText(error)));
  // Without JIT support the interpreter runs the same pattern, only slower. Searches in a
  // window of the text run the partial-match code.
  pcre2_jit_compile(m_code, PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_HARD);
}

Regex::~Regex() { pcre2_code_free(m_code); }

void Regex::findAll(std::string_view text, std::vector<Match>& matches) const {
  matches.clear();
  MatchResources& resources = threadResources();
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const std::uint64_t budget = kWorkPerByte * (text.size() + 1);
  std::uint64_t spent = 0;
  std::uint32_t stepLimit = kFirstStepLimit;
  std::size_t window = kFirstWindowBytes;
  for (std::size_t at = 0; at < text.size();) {
    // The search sees the text up to the window's end (on a character boundary) and the text
    // before it, which look-behinds may read. With PCRE2_PARTIAL_HARD, a search that reaches
    // the window's end reports a partial match instead of guessing at what follows, so a
    // match found in the window is the match the whole text gives.
    std::size_t windowEnd = std::min(text.size(), at + window);
    while (windowEnd < text.size() && (static_cast<unsigned char>(text[windowEnd]) & 0xC0) == 0x80)
      ++windowEnd;
    const bool wholeText = windowEnd == text.size();
    spent += stepLimit + (windowEnd - at);
    if (spent > budget)
      throw TokenizerError(fmt::format(
          "pre-tokenizer pattern failed on the text: matching it needs more than {} steps for {} bytes",
          budget, text.size()));
    pcre2_set_match_limit(resources.context, stepLimit);
    const int result =
        pcre2_match(m_code, subject, windowEnd, at, PCRE2_NO_UTF_CHECK | (wholeText ? 0 : PCRE2_PARTIAL_HARD),
                    resources.data, resources.context);
    if (result == PCRE2_ERROR_MATCHLIMIT) {
      stepLimit = stepLimit > UINT32_MAX / 2 ? UINT32_MAX : stepLimit * 2;
      continue;
    }
    if (result == PCRE2_ERROR_NOMATCH && wholeText) break;
    if (result == PCRE2_ERROR_PARTIAL || result == PCRE2_ERROR_NOMATCH) {
      // The match depends on text past the window, or starts past it: search again from the
      // same place with twice the window. A search that sees further needs more steps too
      // (a run of spaces is scanned, then given back one step at a time), so both grow.
      window *= 2;
      stepLimit = stepLimit > UINT32_MAX / 2 ? UINT32_MAX : stepLimit * 2;
      continue;
    }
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
    stepLimit = kFirstStepLimit;
    window = kFirstWindowBytes;
  }
}

}  // namespace mindloom::platform::tokenizers::detail
