#pragma once

#include <exception>

namespace mindloom {

// Why a device detection failed. what() is the description shown to the user; two errors are
// equal when they are of the same kind. Only MemoryDetectionFailed is ever raised; the other
// kinds exist for callers.
class DeviceDetectionError : public std::exception {
 public:
  enum class Kind { MemoryDetectionFailed, MetalNotSupported, SystemInfoUnavailable };

  explicit DeviceDetectionError(Kind kind) : m_kind(kind) {}

  Kind kind() const noexcept { return m_kind; }

  const char* what() const noexcept override {
    switch (m_kind) {
      case Kind::MemoryDetectionFailed:
        return "Unable to detect system memory information";
      case Kind::MetalNotSupported:
        return "Device does not support Metal framework";
      case Kind::SystemInfoUnavailable:
        return "Unable to retrieve system information";
    }
    return "Unable to retrieve system information";
  }

  friend bool operator==(const DeviceDetectionError& a, const DeviceDetectionError& b) {
    return a.m_kind == b.m_kind;
  }

 private:
  Kind m_kind;
};

}  // namespace mindloom
