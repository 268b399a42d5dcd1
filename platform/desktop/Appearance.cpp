#include "platform/desktop/Appearance.h"

#include <QEvent>
#include <QGuiApplication>

namespace mindloom::platform::desktop {

Appearance::Appearance(QObject* parent) : QObject(parent) {
  if (auto* application = QGuiApplication::instance()) application->installEventFilter(this);
  update();
}

bool Appearance::isDarkPalette(const QPalette& palette) {
  return palette.color(QPalette::Active, QPalette::Window).lightnessF() <
         palette.color(QPalette::Active, QPalette::WindowText).lightnessF();
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QGuiApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) update();
  return QObject::eventFilter(watched, event);
}

void Appearance::update() {
  const bool dark = isDarkPalette(QGuiApplication::palette());
  if (m_isDark == dark) return;
  m_isDark = dark;
  emit isDarkChanged();
}

}  // namespace mindloom::platform::desktop
