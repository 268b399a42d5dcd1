#include "app/QuitOnSignals.h"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/base/Logging.h"

namespace mindloom {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's ends: the handler writes, the event loop reads. -1 while none is installed.
int g_readEnd = -1;
volatile std::sig_atomic_t g_writeEnd = -1;

void handleSignal(int signal) {
  // Only async-signal-safe calls here; errno belongs to the code the signal interrupted.
  const int savedErrno = errno;
  const auto byte = static_cast<unsigned char>(signal);
  if (g_writeEnd >= 0) {
    const ssize_t written = ::write(g_writeEnd, &byte, 1);  // a full pipe has a quit pending already
    (void)written;
  }
  errno = savedErrno;
}

void setAction(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kQuitSignals) sigaction(signal, &action, nullptr);
}

}  // namespace

QuitOnSignals::QuitOnSignals(QObject* parent)
    : QObject(parent), m_logger(platform::makeLogger("ziz.mindloom.app", "window")) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    m_logger->error("Cannot take quit signals through the normal quit: {}", std::strerror(errno));
    return;
  }
  g_readEnd = ends[0];
  g_writeEnd = ends[1];
  m_notifier = std::make_unique<QSocketNotifier>(g_readEnd, QSocketNotifier::Read);
  connect(m_notifier.get(), &QSocketNotifier::activated, this, &QuitOnSignals::received);
  setAction(handleSignal);
}

QuitOnSignals::~QuitOnSignals() {
  if (!m_notifier) return;
  setAction(SIG_DFL);
  m_notifier.reset();
  const int writeEnd = g_writeEnd;
  g_writeEnd = -1;
  ::close(writeEnd);
  ::close(g_readEnd);
  g_readEnd = -1;
}

void QuitOnSignals::received() {
  unsigned char signal = 0;
  if (::read(g_readEnd, &signal, 1) != 1) return;
  // A second signal is not caught: it ends a quit that does not come to its end.
  setAction(SIG_DFL);
  m_logger->info("Quitting on signal {} ({})", static_cast<int>(signal), ::sigabbrev_np(signal));
  QCoreApplication::quit();
}

}  // namespace mindloom
