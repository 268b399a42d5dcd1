/*
 * Checks SafetensorsReader against files made by SafetensorsWriter or built by hand as an 8-byte
 * length prefix, a JSON header and data bytes. It covers round trips of F32, F16 and BF16 tensors
 * and metadata, empty and scalar shapes, and a table of malformed files that must each throw an
 * InferenceError containing a given phrase. It also covers file mapping, a move, and errors from
 * open that name the path. The float16 and bfloat16 tests check round-to-nearest-even, and they
 * check every non-NaN half pattern in both directions.
 */
#include "platform/inference/SafetensorsReader.h"

#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "platform/inference/InferenceError.h"
#include "platform/inference/SafetensorsWriter.h"
#include "tests/fixtures/TemporaryFolder.h"

namespace mindloom::platform::inference {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Writes the length little-endian, low byte first: 0x0102 becomes 02 01 followed by six zero
// bytes.
std::string lengthPrefix(std::uint64_t length) {
  std::string prefix(8, '\0');
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return prefix;
}

// A file with `header` as its JSON header and `dataBytes` zero bytes of data.
std::string fileWith(const std::string& header, std::size_t dataBytes) {
  return lengthPrefix(header.size()) + header + std::string(dataBytes, '\0');
}

// Decodes element by element with loadFloat, so the same helper reads F32, F16 and BF16 tensors.
std::vector<float> floatsOf(const SafetensorsTensor& tensor) {
  std::vector<float> values;
  for (std::int64_t i = 0; i < tensor.elementCount(); ++i)
    values.push_back(loadFloat(tensor.dtype, tensor.bytes.data(), static_cast<std::size_t>(i)));
  return values;
}

TEST(SafetensorsReaderTest, ReadsBackWhatTheWriterWrote) {
  SafetensorsWriter writer;
  const float embeddings[] = {0.5f, -1.0f, 2.0f, 0.25f, 3.0f, -0.125f};
  writer.addFloats("embeddings", Dtype::F32, {3, 2}, embeddings);
  writer.addFloats("half", Dtype::F16, {2}, std::vector<float>{1.5f, -2.0f});
  writer.addFloats("brain", Dtype::BF16, {1, 1}, std::vector<float>{-3.0f});
  writer.setMetadata("format", "pt");
  const std::string bytes = writer.bytes();

  // memcpy reads the prefix in host byte order, which equals the file's little-endian length only
  // on little-endian hosts.
  std::uint64_t headerLength = 0;
  std::memcpy(&headerLength, bytes.data(), 8);
  EXPECT_EQ(headerLength % 8, 0u) << "data must start 8-byte aligned";

  const SafetensorsReader reader = SafetensorsReader::parse(bytes);
  // The "format" metadata is not counted among the three tensors.
  ASSERT_EQ(reader.tensors().size(), 3u);
  const SafetensorsTensor* tensor = reader.find("embeddings");
  ASSERT_NE(tensor, nullptr);
  EXPECT_EQ(tensor->dtype, Dtype::F32);
  EXPECT_THAT(tensor->shape, ElementsAre(3, 2));
  EXPECT_THAT(floatsOf(*tensor), ElementsAre(0.5f, -1.0f, 2.0f, 0.25f, 3.0f, -0.125f));
  EXPECT_THAT(floatsOf(*reader.find("half")), ElementsAre(1.5f, -2.0f));
  EXPECT_THAT(floatsOf(*reader.find("brain")), ElementsAre(-3.0f));
  EXPECT_EQ(reader.metadata().at("format"), "pt");
  EXPECT_EQ(reader.find("missing"), nullptr);
}

TEST(SafetensorsReaderTest, AcceptsEmptyAndScalarTensors) {
  // Shape [0,4] has zero elements and spans no bytes. Shape [] is a scalar with one element, so
  // I64 needs the file's 8 data bytes.
  const std::string header = R"({"empty":{"dtype":"F32","shape":[0,4],"data_offsets":[0,0]},)"
                             R"("scalar":{"dtype":"I64","shape":[],"data_offsets":[0,8]}})";
  const SafetensorsReader reader = SafetensorsReader::parse(fileWith(header, 8));
  EXPECT_EQ(reader.find("empty")->elementCount(), 0);
  EXPECT_EQ(reader.find("scalar")->elementCount(), 1);
}

TEST(SafetensorsReaderTest, RejectsMalformedFiles) {
  struct BadFile {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // Builds a header with a single tensor "w", so each case can vary just one field.
  const auto tensor = [](const std::string& dtype, const std::string& shape, const std::string& offsets) {
    return R"({"w":{"dtype":")" + dtype + R"(","shape":)" + shape + R"(,"data_offsets":)" + offsets + "}}";
  };
  // The phrases the cases expect show the rules: the length cap applies even to 2^64 − 1, the
  // offsets must be non-negative and ordered, and bytes must equal elements × dtype size (3 F16
  // elements need 6, not 8). The product 2^32 × 2^32 must be rejected as too large, and the
  // tensors must tile the data exactly, with no overlap, gap or tail.
  const BadFile cases[] = {
      {"shorter than the length prefix", std::string(3, '\0'), "shorter than 8 bytes"},
      {"header longer than the file", lengthPrefix(1 << 20) + "{}", "exceeds file size"},
      {"header over the limit", lengthPrefix(kMaxHeaderBytes + 1) + "{}", "exceeds the limit"},
      {"header length near 2^64", lengthPrefix(std::numeric_limits<std::uint64_t>::max()) + "{}",
       "exceeds the limit"},
      {"header not JSON", fileWith("{\"w\":", 0), "not valid JSON"},
      {"header an array", fileWith("[1,2]", 0), "not a JSON object"},
      {"unknown dtype", fileWith(tensor("Q4", "[2]", "[0,2]"), 2), "unsupported dtype 'Q4'"},
      {"missing dtype", fileWith(R"({"w":{"shape":[1],"data_offsets":[0,4]}})", 4), "has no dtype"},
      {"negative dimension", fileWith(tensor("F32", "[-1]", "[0,4]"), 4), "not a non-negative integer"},
      {"fractional dimension", fileWith(tensor("F32", "[1.5]", "[0,4]"), 4), "not a non-negative integer"},
      {"tensor past the data", fileWith(tensor("F32", "[16]", "[0,64]"), 8), "outside the 8 data bytes"},
      {"offsets reversed", fileWith(tensor("F32", "[1]", "[4,0]"), 4), "outside"},
      {"negative offset", fileWith(tensor("F32", "[1]", "[-4,0]"), 4), "not integers"},
      {"one offset only", fileWith(tensor("F32", "[1]", "[4]"), 4), "no data_offsets pair"},
      {"bytes do not match dtype and shape", fileWith(tensor("F16", "[3]", "[0,8]"), 8), "needs 6 bytes"},
      {"shape product overflows", fileWith(tensor("F32", "[4294967296,4294967296]", "[0,4]"), 4),
       "too large"},
      {"overlapping tensors",
       fileWith(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                R"("b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                12),
       "'a' and 'b' overlap"},
      {"hole between tensors",
       fileWith(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                R"("b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
                12),
       "bytes 4 to 8 belong to no tensor"},
      {"trailing bytes", fileWith(tensor("F32", "[1]", "[0,4]"), 12), "bytes 4 to 12 belong to no tensor"},
      {"metadata not strings", fileWith(R"({"__metadata__":{"n":1}})", 0), "'n' is not a string"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { SafetensorsReader::parse(c.bytes); },
                ThrowsMessage<InferenceError>(HasSubstr(c.reason)));
  }
}

// open maps the file from disk; after the move, `moved` still reads values that match what the
// writer wrote.
TEST(SafetensorsReaderTest, MapsFilesAndNamesTheFileInErrors) {
  mindloom::testing::TemporaryFolder folder;
  SafetensorsWriter writer;
  writer.addFloats("embeddings", Dtype::F16, {2, 2}, std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f});
  writer.write(folder / "model.safetensors");
  {
    SafetensorsReader reader = SafetensorsReader::open(folder / "model.safetensors");
    const SafetensorsReader moved = std::move(reader);  // the tensors' bytes survive a move
    EXPECT_THAT(floatsOf(*moved.find("embeddings")), ElementsAre(1.0f, 2.0f, 3.0f, 4.0f));
  }

  // Twenty bytes hold the 8-byte prefix and only 12 header bytes, so the stated header length runs
  // past the end of the file.
  std::ofstream(folder / "cut.safetensors", std::ios::binary) << writer.bytes().substr(0, 20);
  EXPECT_THAT([&] { SafetensorsReader::open(folder / "cut.safetensors"); },
              ThrowsMessage<InferenceError>(HasSubstr("cut.safetensors: safetensors header length")));
  EXPECT_THAT([&] { SafetensorsReader::open(folder / "absent.safetensors"); },
              ThrowsMessage<InferenceError>(HasSubstr("cannot open")));
  // A directory opens as a path but is refused because it is not a regular file.
  EXPECT_THAT([&] { SafetensorsReader::open(folder.path()); },
              ThrowsMessage<InferenceError>(HasSubstr("is not a regular file")));
}

TEST(SafetensorsFormatTest, ConvertsHalfPrecisionBothWays) {
  struct Case {
    float value;
    std::uint16_t half;
  };
  // Each case gives a float and the exact half bits it must round to, and that includes the ties
  // that must go to the even neighbour.
  const Case cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},  // largest half
      {65520.0f, 0x7C00},
      {0.1f, 0x2E66},
      {std::ldexp(1.0f, -24), 0x0001},         // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},         // halfway to it: ties to even, zero
      {std::ldexp(3.0f, -25), 0x0002},         // halfway between 1 and 2 subnormals: even
      {std::ldexp(1.0f, -14), 0x0400},         // smallest normal
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},  // tie between 1 and the next half: even
      {1.0f + std::ldexp(3.0f, -11), 0x3C02},  // tie: rounds up to even
      {std::numeric_limits<float>::infinity(), 0x7C00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(floatToFloat16(c.value), c.half);
  }
  EXPECT_TRUE(std::isnan(float16ToFloat(floatToFloat16(std::numeric_limits<float>::quiet_NaN()))));

  // Every half other than NaN converts to a float that converts back to the same bits.
  for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    // `bits` is 32-bit so the loop can stop after 0xFFFF; a 16-bit counter would wrap to 0 and
    // never end.
    const auto half = static_cast<std::uint16_t>(bits);
    // All five exponent bits set with a non-zero fraction is NaN, and NaN is skipped; infinities
    // have a zero fraction and stay in the loop.
    if ((half & 0x7C00) == 0x7C00 && (half & 0x3FF) != 0) continue;
    ASSERT_EQ(floatToFloat16(float16ToFloat(half)), half) << std::hex << bits;
  }
}

TEST(SafetensorsFormatTest, ConvertsBfloat16BothWays) {
  // bfloat16 is the top half of a float's bits, so 1.0f (0x3F800000) becomes 0x3F80.
  EXPECT_EQ(floatToBfloat16(1.0f), 0x3F80);
  EXPECT_EQ(floatToBfloat16(-3.0f), 0xC040);
  // bfloat16 keeps 7 fraction bits, so 1 + 2^-8 lies halfway between 1 and 1 + 2^-7 and rounds to
  // the even 0x3F80.
  EXPECT_EQ(floatToBfloat16(1.0f + std::ldexp(1.0f, -8)), 0x3F80);  // tie: even
  EXPECT_EQ(floatToBfloat16(1.0f + std::ldexp(3.0f, -8)), 0x3F82);  // tie: up to even
  EXPECT_EQ(bfloat16ToFloat(0x3FC0), 1.5f);
  EXPECT_TRUE(std::isnan(bfloat16ToFloat(floatToBfloat16(std::numeric_limits<float>::quiet_NaN()))));
}

}  // namespace
}  // namespace mindloom::platform::inference
