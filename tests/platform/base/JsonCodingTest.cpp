#include "platform/base/JsonCoding.h"

#include <gmock/gmock.h>

#include <limits>

namespace mindloom::platform {
namespace {

std::vector<std::byte> bytesOf(std::string_view text) {
  const auto* data = reinterpret_cast<const std::byte*>(text.data());
  return {data, data + text.size()};
}

TEST(JsonCodingTest, DatesCountSecondsFrom2001) {
  // 2001-01-01T00:00:00Z and one and a half seconds after it, as Unix times.
  const Timestamp reference{std::chrono::seconds(978307200)};
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(reference), 0.0);
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(reference + std::chrono::milliseconds(1500)), 1.5);
  EXPECT_EQ(timestampFromReferenceSeconds(-978307200.0), Timestamp{});
  const Json object = {{"at", 1.5}};
  EXPECT_EQ(requiredDate(object, "at"), reference + std::chrono::milliseconds(1500));
}

// Converting such a date to the clock's nanoseconds overflowed, which is undefined behaviour.
TEST(JsonCodingTest, ADateTheClockCannotHoldIsAMalformedField) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    Json seconds;
  } refused[] = {
      {"year 4441", 77000000456},
      {"1e300", 1e300},
      {"-1e300", -1e300},
      {"year -439", -77000000456},
      {"largest integer", std::numeric_limits<std::int64_t>::max()},
      {"NaN", std::numeric_limits<double>::quiet_NaN()},
      {"infinity", kInfinity},
      {"minus infinity", -kInfinity},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(
        [&] {
          requiredDate(Json{{"createdAt", c.seconds}}, "createdAt");
        },
        ::testing::ThrowsMessage<JsonDecodingError>(::testing::HasSubstr("\"createdAt\" is not a date")));
    EXPECT_EQ(checkedTimestampFromReferenceSeconds(c.seconds.get<double>()), std::nullopt);
  }
  // 2262-01-01 and 1678-01-01 are still on the clock (as Unix times, so that no step of the
  // expected values leaves it either).
  const Timestamp year2262{std::chrono::seconds(9'214'646'400)};
  const Timestamp year1678{std::chrono::seconds(-9'214'560'000)};
  EXPECT_EQ(requiredDate(Json{{"at", 8'236'339'200.0}}, "at"), year2262);
  EXPECT_EQ(requiredDate(Json{{"at", -10'192'867'200.0}}, "at"), year1678);

  // Stores that keep a damaged row get the nearest time the clock holds.
  EXPECT_EQ(timestampFromReferenceSeconds(1e300), timestampFromReferenceSeconds(kInfinity));
  EXPECT_GT(timestampFromReferenceSeconds(1e300), year2262);
  EXPECT_LT(timestampFromReferenceSeconds(-1e300), year1678);
  const Timestamp reference{std::chrono::seconds(978307200)};
  EXPECT_EQ(timestampFromReferenceSeconds(std::numeric_limits<double>::quiet_NaN()), reference);
}

TEST(JsonCodingTest, StoredTimesReadBackEqual) {
  for (int i = 0; i < 1000; ++i) {
    const Timestamp now = currentTimestamp() + std::chrono::microseconds(i * 7919);
    const Json written = dateValue(now);
    EXPECT_EQ(requiredDate(Json::parse(Json{{"at", written}}.dump()), "at"), now);
  }
  // Far from 2001 a double cannot tell neighbouring microseconds apart, but a date read and
  // written again is the same number: a record saved at every start must not drift.
  for (const double seconds : {6379951681.420479, -9.1e9 + 0.123457, 8.9e9 + 0.999999, 4294967296.000001}) {
    SCOPED_TRACE(seconds);
    const Json first = dateValue(*checkedTimestampFromReferenceSeconds(seconds));
    const Json again = dateValue(*checkedTimestampFromReferenceSeconds(first.get<double>()));
    EXPECT_EQ(again.dump(), first.dump());
  }
}

TEST(JsonCodingTest, Base64MatchesTheStandardVectors) {
  // RFC 4648, section 10.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(encodeBase64(bytesOf(plain)), encoded);
    EXPECT_EQ(decodeBase64(encoded), bytesOf(plain));
  }
  const std::vector<std::byte> high = {std::byte{0xFF}, std::byte{0xFE}, std::byte{0x00}};
  EXPECT_EQ(encodeBase64(high), "//4A");
}

TEST(JsonCodingTest, Base64RejectsMalformedText) {
  for (std::string_view text : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "Z=g="}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeBase64(text));
  }
}

TEST(JsonCodingTest, RequiredFieldsAreStrictAboutTypes) {
  const Json object = Json::parse(R"({"count": 768, "whole": 1e3, "half": 2.5, "text": "768",
                                      "id": "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "none": null})");
  EXPECT_EQ(requiredInteger(object, "count"), 768);
  EXPECT_EQ(requiredInteger(object, "whole"), 1000);
  // Kept unsigned by nlohmann; read as int64_t it would turn into -1.
  EXPECT_THROW(requiredInteger(Json{{"big", 18446744073709551615ULL}}, "big"), JsonDecodingError);
  EXPECT_EQ(requiredInteger(Json{{"max", 9223372036854775807ULL}}, "max"), 9223372036854775807LL);
  EXPECT_THROW(requiredInteger(object, "half"), JsonDecodingError);
  EXPECT_THROW(requiredInteger(object, "text"), JsonDecodingError);
  EXPECT_THROW(requiredString(object, "count"), JsonDecodingError);
  EXPECT_THROW(requiredString(object, "missing"), JsonDecodingError);
  EXPECT_EQ(requiredUuid(object, "id").toString(), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(optionalString(object, "none"), std::nullopt);
  EXPECT_EQ(optionalString(object, "missing"), std::nullopt);
  EXPECT_THROW(optionalString(object, "count"), JsonDecodingError);
}

TEST(JsonCodingTest, OptionalsAreLeftOutWhenAbsent) {
  Json object = Json::object();
  putOptional(object, "description", std::optional<std::string>());
  putOptional(object, "summary", std::optional<std::string>("s"));
  EXPECT_EQ(object.dump(), R"({"summary":"s"})");
}

}  // namespace
}  // namespace mindloom::platform
