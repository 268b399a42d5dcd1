#include "platform/base/JsonCoding.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace mindloom::platform {

namespace {

using Microseconds = std::chrono::microseconds;
constexpr std::int64_t kReferenceDateUnixMicroseconds = 978'307'200'000'000;

// The clock's range in whole seconds since 1970, a second inside each end, so that rounding
// to the microsecond and widening to the clock's own unit cannot step out of it.
long double latestClockSeconds() {
  static const long double latest =
      std::floor(std::chrono::duration<long double>(Timestamp::max().time_since_epoch()).count()) - 1.0L;
  return latest;
}
long double earliestClockSeconds() {
  static const long double earliest =
      std::ceil(std::chrono::duration<long double>(Timestamp::min().time_since_epoch()).count()) + 1.0L;
  return earliest;
}

// Both directions go through whole microseconds since the reference date, with one rounding
// each, so that a time read back from what it wrote is written as the same number again; sums
// and products in double on the way, as seconds since 1970, drifted by a microsecond per save
// for dates far from 2001.
Timestamp timestampFromReferenceMicroseconds(long double seconds) {
  const auto micros = static_cast<std::int64_t>(std::llround(seconds * 1'000'000.0L));
  return Timestamp(Microseconds(micros + kReferenceDateUnixMicroseconds));
}

}  // namespace

double secondsSinceReferenceDate(Timestamp time) {
  const std::int64_t micros =
      std::chrono::round<Microseconds>(time.time_since_epoch()).count() - kReferenceDateUnixMicroseconds;
  return static_cast<double>(micros) / 1'000'000.0;
}

std::optional<Timestamp> checkedTimestampFromReferenceSeconds(double seconds) {
  const long double sinceEpoch = static_cast<long double>(seconds) + kReferenceDateUnixSeconds;
  // Written so that NaN fails too.
  if (!(sinceEpoch >= earliestClockSeconds() && sinceEpoch <= latestClockSeconds())) return std::nullopt;
  return timestampFromReferenceMicroseconds(seconds);
}

Timestamp timestampFromReferenceSeconds(double seconds) {
  if (std::isnan(seconds)) return timestampFromReferenceMicroseconds(0.0L);
  const long double sinceEpoch = std::clamp(static_cast<long double>(seconds) + kReferenceDateUnixSeconds,
                                            earliestClockSeconds(), latestClockSeconds());
  return timestampFromReferenceMicroseconds(sinceEpoch - kReferenceDateUnixSeconds);
}

Timestamp currentTimestamp() {
  return std::chrono::round<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// ---- Base64

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string encodeBase64(std::span<const std::byte> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto group = std::to_integer<std::uint32_t>(bytes[i]) << 16 |
                       std::to_integer<std::uint32_t>(bytes[i + 1]) << 8 |
                       std::to_integer<std::uint32_t>(bytes[i + 2]);
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += kAlphabet[group >> 6 & 63];
    text += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::to_integer<std::uint32_t>(bytes[i]) << 16;
    if (rest == 2) group |= std::to_integer<std::uint32_t>(bytes[i + 1]) << 8;
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
    text += '=';
  }
  return text;
}

std::optional<std::vector<std::byte>> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::byte> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (padding == 1 && text[i + 2] == '=') return std::nullopt;  // "x=y=" is not padding
    std::uint32_t group = 0;
    for (int j = 0; j < 4 - padding; ++j) {
      const int value = base64Value(text[i + j]);
      if (value < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    group <<= 6 * padding;
    bytes.push_back(static_cast<std::byte>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::byte>(group >> 8 & 0xFF));
    if (padding < 1) bytes.push_back(static_cast<std::byte>(group & 0xFF));
  }
  return bytes;
}

// ---- Fields

void throwDecodingError(const std::string& message) {
  throw JsonDecodingError::create(501, message, static_cast<const Json*>(nullptr));
}

const Json& requiredField(const Json& object, const char* key) {
  if (!object.is_object()) throwDecodingError(std::string("expected an object holding \"") + key + "\"");
  const auto found = object.find(key);
  if (found == object.end()) throwDecodingError(std::string("missing key \"") + key + "\"");
  return *found;
}

std::string requiredString(const Json& object, const char* key) {
  const Json& value = requiredField(object, key);
  if (!value.is_string()) throwDecodingError(std::string("\"") + key + "\" is not a string");
  return value.get<std::string>();
}

std::int64_t requiredInteger(const Json& object, const char* key) {
  const Json& value = requiredField(object, key);
  // nlohmann keeps integers above 2^63 - 1 unsigned; get<int64_t> would wrap them negative.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throwDecodingError(std::string("\"") + key + "\" is out of range");
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // A float that holds a whole number (1e3) is an integer in JSON's own terms.
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && std::trunc(number) == number && std::abs(number) < 9.2e18)
      return static_cast<std::int64_t>(number);
  }
  throwDecodingError(std::string("\"") + key + "\" is not an integer");
}

double requiredNumber(const Json& object, const char* key) {
  const Json& value = requiredField(object, key);
  if (!value.is_number()) throwDecodingError(std::string("\"") + key + "\" is not a number");
  return value.get<double>();
}

Timestamp requiredDate(const Json& object, const char* key) {
  if (auto time = checkedTimestampFromReferenceSeconds(requiredNumber(object, key))) return *time;
  throwDecodingError(std::string("\"") + key + "\" is not a date between the years 1677 and 2262");
}

Uuid requiredUuid(const Json& object, const char* key) {
  const Json& value = requiredField(object, key);
  if (value.is_string())
    if (auto uuid = Uuid::fromString(value.get_ref<const std::string&>())) return *uuid;
  throwDecodingError(std::string("\"") + key + "\" is not a UUID");
}

std::optional<std::string> optionalString(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throwDecodingError(std::string("\"") + key + "\" is not a string");
  return found->get<std::string>();
}

Json dateValue(Timestamp time) { return secondsSinceReferenceDate(time); }

void to_json(Json& json, const Uuid& uuid) { json = uuid.toString(); }

void from_json(const Json& json, Uuid& uuid) {
  if (json.is_string())
    if (auto parsed = Uuid::fromString(json.get_ref<const std::string&>())) {
      uuid = *parsed;
      return;
    }
  throwDecodingError("not a UUID");
}

}  // namespace mindloom::platform
