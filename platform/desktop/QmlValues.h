#pragma once

// Identifiers as QML sees them: the services' Uuid and Qt's QUuid, converted at the boundary.

#include <QByteArray>
#include <QUuid>
#include <span>

#include "platform/base/Uuid.h"

namespace mindloom::platform::desktop {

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
