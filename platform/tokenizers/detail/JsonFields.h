#pragma once

// Reading the fields of tokenizer.json objects, with errors that name the object and field.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/tokenizers/TokenizerError.h"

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

}  // namespace mindloom::platform::tokenizers::detail
