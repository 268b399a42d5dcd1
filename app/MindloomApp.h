#pragma once

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQuickWindow>
#include <QRect>
#include <QSize>
#include <memory>

#include "app/AppServices.h"

class QQmlApplicationEngine;

namespace spdlog {
class logger;
}

namespace mindloom {

class BrowserServices;
class ChatScreenServices;
class HomeViewModel;
class LocalLLMSettingsViewModel;

// Sets the process up for the application's windows: the desktop style of the controls.
// Call once, after the application object and before any window loads.
void useApplicationStyle();

// Where a window of `size` (its frame included) opens beside a window whose frame is `over`: centred
// on it, moved only as far as needed to lie within `available` (the screen less its panels). A
// window larger than `available` keeps its top-left corner, with its title bar, on the screen.
QPoint centredWithin(const QRect& over, const QSize& size, const QRect& available);

// The size a window designed at `size` opens at when the desktop adds `frame` round it (its
// title bar and borders): the designed size wherever it fits, and no larger than `available` (the
// screen less its panels) with the frame.
QSize fittedWithin(const QSize& size, const QMargins& frame, const QRect& available);

// The application: its services, the main window (900 × 600, the sidebar and detail area with
// the download prompt, overlay and error alert) and the settings window, opened on request and
// kept until quit. When the main window first shows its content, the start-up sequence starts;
// nothing waits for it. Closing the main window quits; quitting ends the running download and
// the start-up work before the services go (AppServices::shutDown).
//
// Each window opens whole within its screen's free area, its frame included: smaller than
// designed only where the designed size does not fit.
//
// Main thread only; one per process, created after the QGuiApplication.
class MindloomApp : public QObject {
  Q_OBJECT

 public:
  MindloomApp();
  explicit MindloomApp(AppServices::Options options, QObject* parent = nullptr);
  ~MindloomApp() override;

  // Loads and shows the main window. False, with the reason logged, when it cannot be loaded.
  bool start();
  // Ends the running work (AppServices::shutDown); called at quit, and by the destructor.
  void shutDown();

  QQuickWindow* mainWindow() const { return m_mainWindow; }
  // Null until first opened.
  QQuickWindow* settingsWindow() const { return m_settingsWindow; }
  HomeViewModel& home() { return *m_home; }
  AppServices& services() { return m_services; }

 public slots:
  void showSettingsWindow();

 private:
  void onFirstFrame();
  // Fits `window` and its frame within its screen's free area (fittedWithin) now, taking `frame`
  // for its frame until the desktop has framed it, and again once the desktop has.
  void keepWithinScreen(QQuickWindow* window, const QMargins& frame);

  const std::shared_ptr<spdlog::logger> m_logger;
  // Destroyed in reverse: the windows and their engine first, then what they bind to.
  AppServices m_services;
  std::unique_ptr<BrowserServices> m_browser;
  std::unique_ptr<ChatScreenServices> m_chat;
  std::unique_ptr<HomeViewModel> m_home;
  std::unique_ptr<LocalLLMSettingsViewModel> m_localLLMSettings;
  std::unique_ptr<QQmlApplicationEngine> m_engine;
  QPointer<QQuickWindow> m_mainWindow;
  QPointer<QQuickWindow> m_settingsWindow;
};

}  // namespace mindloom
