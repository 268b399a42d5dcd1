#pragma once

// Reading the fields of tokenizer.json objects, with errors that name the object and field.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/tokenizers/TokenizerError.h"
#include "platform/tokenizers/detail/Regex.h"

namespace mindloom::platform::tokenizers::detail {

using Json = nlohmann::json;

inline const Json& requiredField(const Json& object, const char* key, std::string_view owner) {
  const auto field = object.find(key);
  if (field == object.end()) throw TokenizerError(fmt::format("{} has no \"{}\"", owner, key));
  return *field;
}

inline std::string stringField(const Json& object, const char* key, std::string_view owner) {
  const Json& field = requiredField(object, key, owner);
  if (!field.is_string()) throw TokenizerError(fmt::format("{} \"{}\" is not a string", owner, key));
  return field.get<std::string>();
}

// A boolean that may be missing or null, in which case it takes `fallback`.
inline bool boolField(const Json& object, const char* key, bool fallback, std::string_view owner) {
  const auto field = object.find(key);
  if (field == object.end() || field->is_null()) return fallback;
  if (!field->is_boolean()) throw TokenizerError(fmt::format("{} \"{}\" is not true or false", owner, key));
  return field->get<bool>();
}

inline std::string typeOf(const Json& object, std::string_view owner) {
  if (!object.is_object()) throw TokenizerError(fmt::format("{} is not a JSON object", owner));
  return stringField(object, "type", owner);
}

// How deep Sequence normalizers, pre-tokenizers, post-processors and decoders may nest. Real
// files nest one level; the parts are read recursively, so a downloaded file nesting them
// without end would otherwise exhaust the stack.
constexpr int kMaxNestingDepth = 64;

inline void checkNesting(int depth, std::string_view owner) {
  if (depth > kMaxNestingDepth)
    throw TokenizerError(fmt::format("{} nests deeper than {} levels", owner, kMaxNestingDepth));
}

// The "pattern" of a Replace or Split: {"String": text} or {"Regex": text}.
struct PatternField {
  std::string text;
  bool literal;  // a String: the text as it stands
};

// A plain-text pattern is searched for at every place in a text; its length bounds what that
// costs, as it bounds a regular expression's.
inline PatternField checkedPattern(PatternField pattern, std::string_view owner) {
  if (pattern.text.size() > Regex::kMaxPatternBytes)
    throw TokenizerError(fmt::format("{} pattern is longer than {} bytes", owner, Regex::kMaxPatternBytes));
  return pattern;
}

inline PatternField patternField(const Json& object, std::string_view owner) {
  const Json& pattern = requiredField(object, "pattern", owner);
  if (pattern.is_object() && pattern.size() == 1) {
    if (const auto regex = pattern.find("Regex"); regex != pattern.end() && regex->is_string())
      return checkedPattern({regex->get<std::string>(), false}, owner);
    if (const auto literal = pattern.find("String"); literal != pattern.end() && literal->is_string())
      return checkedPattern({literal->get<std::string>(), true}, owner);
  }
  throw TokenizerError(
      fmt::format("{} \"pattern\" is not {{\"Regex\": text}} or {{\"String\": text}}", owner));
}

}  // namespace mindloom::platform::tokenizers::detail
