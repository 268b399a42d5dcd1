/*
 * Wraps one QSettings INI file, which each call opens afresh. text returns a value only when
 * QSettings holds a string. setText creates the parent folder, writes the value and syncs it, and
 * returns false on any failure. hubEndpointSetting falls back to the public hub when no text is
 * stored.
 */
#include "runtime/models/UserDefaults.h"

#include <QSettings>

#include "platform/files/AtomicFile.h"
#include "platform/files/FileError.h"
#include "platform/hub/HubEndpoint.h"
#include "platform/qtcore/QtText.h"

namespace mindloom {

using platform::qtcore::toQString;

UserDefaults::UserDefaults(std::filesystem::path file) : m_file(std::move(file)) {}

std::optional<std::string> UserDefaults::text(std::string_view key) const {
  const QSettings settings(toQString(m_file.string()), QSettings::IniFormat);
  const QVariant value = settings.value(toQString(key));
  // Any value that is not a string counts as absent.
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString().toStdString();
}

bool UserDefaults::setText(std::string_view key, std::string_view value) {
  try {
    platform::files::createPrivateFolders(m_file.parent_path());
  } catch (const platform::files::FileError&) {
    return false;
  }
  QSettings settings(toQString(m_file.string()), QSettings::IniFormat);
  if (settings.status() != QSettings::NoError) return false;
  settings.setValue(toQString(key), toQString(value));
  settings.sync();
  // The status after sync() tells whether the write to disk succeeded.
  return settings.status() == QSettings::NoError;
}

std::string hubEndpointSetting(const UserDefaults& defaults) {
  return defaults.text(kHubEndpointKey).value_or(std::string(platform::hub::kPublicHubEndpoint));
}

}  // namespace mindloom
