/*
 * Converts text from UTF-8, and converts ids both ways through their RFC 4122 byte form; none of
 * these functions keeps state.
 */
#pragma once

// Conversions between the services' std types and the Qt types QML reads.

#include <QString>
#include <QUuid>
#include <span>
#include <string_view>

#include "platform/base/Uuid.h"

namespace mindloom::chat::detail {

inline QString toQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline QUuid toQUuid(const platform::Uuid& id) {
  const auto& bytes = id.bytes();
  return QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Bytes that Uuid::fromBytes refuses give a default-constructed Uuid, not an error.
inline platform::Uuid fromQUuid(const QUuid& id) {
  const QByteArray bytes = id.toRfc4122();
  return platform::Uuid::fromBytes(
             std::as_bytes(std::span(bytes.constData(), static_cast<std::size_t>(bytes.size()))))
      .value_or(platform::Uuid());
}

}  // namespace mindloom::chat::detail
