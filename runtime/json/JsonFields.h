#pragma once

// Field readers the runtime's records need beyond platform/base/JsonCoding.h, with the same
// strictness: a wrong JSON type fails the whole value with JsonDecodingError (nlohmann's own
// get<bool>() would throw a different exception type, and would read 1 as true).

#include <string>
#include <vector>

#include "platform/base/JsonCoding.h"

namespace mindloom::runtime::detail {

using platform::Json;

inline bool requiredBool(const Json& object, const char* key) {
  const Json& value = platform::requiredField(object, key);
  if (!value.is_boolean()) platform::throwDecodingError(std::string("\"") + key + "\" is not a boolean");
  return value.get<bool>();
}

// One enumeration value held directly in `json` (an array element, or a value being decoded).
template <typename E>
E enumValue(const Json& json) {
  if (!json.is_string()) platform::throwDecodingError("an enumeration value is not a string");
  const auto& text = json.get_ref<const std::string&>();
  if (auto parsed = platform::enumFromRawValue<E>(text)) return *parsed;
  platform::throwDecodingError("unknown enumeration value \"" + text + "\"");
}

template <typename E>
std::vector<E> requiredEnumArray(const Json& object, const char* key) {
  const Json& value = platform::requiredField(object, key);
  if (!value.is_array()) platform::throwDecodingError(std::string("\"") + key + "\" is not an array");
  std::vector<E> values;
  values.reserve(value.size());
  for (const Json& element : value) values.push_back(enumValue<E>(element));
  return values;
}

template <typename E>
Json enumArray(const std::vector<E>& values) {
  Json array = Json::array();
  for (const E value : values) array.push_back(std::string(rawValue(value)));
  return array;
}

}  // namespace mindloom::runtime::detail
