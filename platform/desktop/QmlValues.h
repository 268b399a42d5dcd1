#pragma once

// Conversions between the services' std types and the Qt types that view models hand to QML.

#include <QString>
#include <QUuid>
#include <span>
#include <string_view>

#include "platform/base/Uuid.h"

namespace mindloom::platform::desktop {

inline QString toQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline QString toQString(const Uuid& id) { return toQString(id.toString()); }

inline QUuid toQUuid(const Uuid& id) {
  const auto& bytes = id.bytes();
  return QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline Uuid fromQUuid(const QUuid& id) {
  const QByteArray bytes = id.toRfc4122();
  return Uuid::fromBytes(std::as_bytes(std::span(bytes.constData(), static_cast<std::size_t>(bytes.size()))))
      .value_or(Uuid());
}

}  // namespace mindloom::platform::desktop
