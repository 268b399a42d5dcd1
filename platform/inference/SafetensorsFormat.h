#pragma once

// The safetensors file format (https://huggingface.co/docs/safetensors):
//
//   8 bytes   little-endian unsigned header length N
//   N bytes   UTF-8 JSON object: tensor name -> {"dtype": "F32", "shape": [rows, cols],
//             "data_offsets": [begin, end]}, plus an optional "__metadata__" object of strings;
//             writers pad it with spaces so the data starts 8-byte aligned
//   the rest  the data buffer; offsets are relative to its start, every byte belongs to
//             exactly one tensor (no overlaps, no holes), tensors are row-major little-endian
//
// Files come from the model hub and are untrusted: SafetensorsReader checks every length,
// offset and shape against these rules before any byte of a tensor is read.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace mindloom::platform::inference {

// The header is parsed into memory, so its size is capped; the format's own readers use the
// same 100 MB limit, and real headers are far smaller.
inline constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;
inline constexpr std::size_t kLengthPrefixBytes = 8;
inline constexpr std::string_view kMetadataKey = "__metadata__";

enum class Dtype { Bool, U8, I8, F8E5M2, F8E4M3, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64 };

struct DtypeInfo {
  Dtype dtype;
  std::string_view name;  // as written in the header
  std::size_t size;       // bytes per element
};

inline constexpr DtypeInfo kDtypes[] = {
    {Dtype::Bool, "BOOL", 1},      {Dtype::U8, "U8", 1},          {Dtype::I8, "I8", 1},
    {Dtype::F8E5M2, "F8_E5M2", 1}, {Dtype::F8E4M3, "F8_E4M3", 1}, {Dtype::I16, "I16", 2},
    {Dtype::U16, "U16", 2},        {Dtype::F16, "F16", 2},        {Dtype::BF16, "BF16", 2},
    {Dtype::I32, "I32", 4},        {Dtype::U32, "U32", 4},        {Dtype::F32, "F32", 4},
    {Dtype::F64, "F64", 8},        {Dtype::I64, "I64", 8},        {Dtype::U64, "U64", 8},
};

inline std::optional<DtypeInfo> dtypeNamed(std::string_view name) {
  for (const DtypeInfo& info : kDtypes)
    if (info.name == name) return info;
  return std::nullopt;
}

inline const DtypeInfo& dtypeInfo(Dtype dtype) { return kDtypes[static_cast<std::size_t>(dtype)]; }

// ---- Reduced-precision floats, the dtypes whose values are read as float

// IEEE 754 half precision to single, exact for every value including subnormals, infinities
// and NaN.
inline float float16ToFloat(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F80'0000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {  // subnormal: shift the mantissa up until its leading one is the implicit bit
    exponent = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

// Single to half precision, rounding to nearest even; overflow gives infinity.
inline std::uint16_t floatToFloat16(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7FFF'FFFFu;
  if (magnitude >= 0x7F80'0000u)  // infinity or NaN (NaN keeps a quiet bit)
    return sign | 0x7C00u | (magnitude > 0x7F80'0000u ? 0x200u : 0u);
  if (magnitude >= 0x477F'F000u) return sign | 0x7C00u;   // rounds past the largest half
  if (magnitude < 0x3880'0000u) {                         // below the smallest normal half: subnormal or zero
    if (magnitude < 0x3300'0000u) return sign;            // at most half the smallest subnormal
    const std::uint32_t shift = 126 - (magnitude >> 23);  // 14 to 24
    const std::uint32_t mantissa = (magnitude & 0x7F'FFFFu) | 0x80'0000u;
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return sign | static_cast<std::uint16_t>(half);
  }
  std::uint32_t half = ((magnitude >> 13) - (112u << 10));
  const std::uint32_t rest = magnitude & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return sign | static_cast<std::uint16_t>(half);
}

inline float bfloat16ToFloat(std::uint16_t value) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(value) << 16);
}

// Single to bfloat16, rounding to nearest even; NaN stays NaN.
inline std::uint16_t floatToBfloat16(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  if ((bits & 0x7FFF'FFFFu) > 0x7F80'0000u) return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
  const std::uint32_t rounding = 0x7FFFu + ((bits >> 16) & 1u);
  return static_cast<std::uint16_t>((bits + rounding) >> 16);
}

// Element `index` of a little-endian F32, F16 or BF16 buffer as float. The data of a mapped
// file need not be aligned, so elements are copied out rather than cast in place.
inline float loadFloat(Dtype dtype, const std::byte* data, std::size_t index) {
  static_assert(std::endian::native == std::endian::little, "tensor data is little-endian");
  switch (dtype) {
    case Dtype::F32: {
      float value;
      std::memcpy(&value, data + index * 4, 4);
      return value;
    }
    case Dtype::F16:
    case Dtype::BF16: {
      std::uint16_t value;
      std::memcpy(&value, data + index * 2, 2);
      return dtype == Dtype::F16 ? float16ToFloat(value) : bfloat16ToFloat(value);
    }
    default:
      return 0.0f;  // callers check isFloatDtype first
  }
}

inline bool isFloatDtype(Dtype dtype) {
  return dtype == Dtype::F32 || dtype == Dtype::F16 || dtype == Dtype::BF16;
}

}  // namespace mindloom::platform::inference
