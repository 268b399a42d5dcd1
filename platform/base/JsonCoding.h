#pragma once

// The JSON forms every file of the application shares:
//   identifiers  upper-case hyphenated text, read in either case
//   dates        seconds (with fraction) since 2001-01-01T00:00:00Z, as a number
//   bytes        padded standard Base64 text
//   optionals    left out when absent; a missing key or null reads as absent
//   enumerations their raw strings; any other string fails decoding
// Decoding is strict about types: a string where a number belongs, or a fraction where an
// integer belongs, fails the whole value (nlohmann would silently truncate 2.5 to 2).

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Uuid.h"

namespace mindloom::platform {

using Json = nlohmann::json;
using Timestamp = std::chrono::system_clock::time_point;

// Thrown for JSON that has the right syntax but the wrong shape.
using JsonDecodingError = nlohmann::json::other_error;

// 2001-01-01T00:00:00Z in seconds since 1970, the reference date of stored timestamps.
inline constexpr double kReferenceDateUnixSeconds = 978'307'200.0;

// Stored times have microsecond resolution: a double of seconds since 2001 holds every
// microsecond exactly enough to round back to it, so a time read back from JSON equals the
// time that was written. Use currentTimestamp() for times that will be stored.
double secondsSinceReferenceDate(Timestamp time);
Timestamp currentTimestamp();  // now, to the microsecond

// The time `seconds` after the reference date, rounded to the microsecond; none for NaN, an
// infinity, or a time the clock cannot hold (it counts nanoseconds in 64 bits: from 1677 to
// 2262). Stored dates come from files, which may hold any number.
std::optional<Timestamp> checkedTimestampFromReferenceSeconds(double seconds);
// The same for stores that keep a record with a damaged date rather than drop it: a time
// beyond the clock's range becomes the nearest end of it, NaN the reference date.
Timestamp timestampFromReferenceSeconds(double seconds);

std::string encodeBase64(std::span<const std::byte> bytes);
// None for text that is not padded standard Base64.
std::optional<std::vector<std::byte>> decodeBase64(std::string_view text);

[[noreturn]] void throwDecodingError(const std::string& message);

// ---- Reading and writing fields

const Json& requiredField(const Json& object, const char* key);
std::string requiredString(const Json& object, const char* key);
std::int64_t requiredInteger(const Json& object, const char* key);
double requiredNumber(const Json& object, const char* key);
// A date outside the clock's range fails like any other malformed field.
Timestamp requiredDate(const Json& object, const char* key);
Uuid requiredUuid(const Json& object, const char* key);
std::optional<std::string> optionalString(const Json& object, const char* key);

Json dateValue(Timestamp time);

template <typename T>
void putOptional(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// ---- Enumerations with raw strings
// An enumeration opts in by declaring, next to itself:
//   std::string_view rawValue(E value);
//   std::optional<E> fromRawValue(std::string_view text, E* /*tag*/);

// Helpers for those two functions over a table of {value, raw string} pairs.
template <typename E>
using RawValueTable = std::pair<E, std::string_view>;

template <typename E, std::size_t N>
constexpr std::string_view nameIn(const RawValueTable<E> (&table)[N], E value) {
  for (const auto& [entry, name] : table)
    if (entry == value) return name;
  return {};
}

template <typename E, std::size_t N>
constexpr std::optional<E> valueIn(const RawValueTable<E> (&table)[N], std::string_view text) {
  for (const auto& [entry, name] : table)
    if (name == text) return entry;
  return std::nullopt;
}

template <typename E>
std::optional<E> enumFromRawValue(std::string_view text) {
  return fromRawValue(text, static_cast<E*>(nullptr));
}

template <typename E>
E requiredEnum(const Json& object, const char* key) {
  const Json& value = requiredField(object, key);
  if (!value.is_string()) throwDecodingError(std::string("\"") + key + "\" is not a string");
  if (auto parsed = enumFromRawValue<E>(value.get_ref<const std::string&>())) return *parsed;
  throwDecodingError(std::string("\"") + key + "\" holds an unknown value \"" +
                     value.get_ref<const std::string&>() + "\"");
}

// ---- Identifiers (found by argument-dependent lookup)

void to_json(Json& json, const Uuid& uuid);
void from_json(const Json& json, Uuid& uuid);

}  // namespace mindloom::platform
