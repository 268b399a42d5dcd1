#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPalette>

namespace mindloom::platform::desktop {

// Whether the application's palette is dark, for the few places that draw differently in a
// dark colour scheme. Follows palette changes. Main thread only.
class Appearance : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool isDark READ isDark NOTIFY isDarkChanged)

 public:
  explicit Appearance(QObject* parent = nullptr);

  bool isDark() const { return m_isDark; }

  // Dark when the window background is darker than the text drawn on it.
  static bool isDarkPalette(const QPalette& palette);

 signals:
  void isDarkChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update();

  bool m_isDark = false;
};

}  // namespace mindloom::platform::desktop
