#include "services/StopSignals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

constexpr int StopSignals[] = {SIGHUP, SIGINT, SIGTERM};

int g_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_count = 0;

// Only what is safe in a signal handler: the event loop learns of the signal through the pipe.
void OnStopSignal(int signal) {
  const std::sig_atomic_t seen = g_count;
  g_count = seen + 1;
  if (seen > 0) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  const auto byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
}

}  // namespace

TStopSignals::TStopSignals() {
  g_count = 0;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0) return;
  ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, [this] { Read(); });
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : StopSignals) ::sigaction(signal, &action, nullptr);
}

TStopSignals::~TStopSignals() {
  for (const int signal : StopSignals) std::signal(signal, SIG_DFL);
  delete m_notifier;
  for (int& fd : g_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void TStopSignals::Read() {
  unsigned char byte = 0;
  if (::read(g_pipe[0], &byte, 1) != 1 || m_received != 0) return;
  m_received = byte;
  emit Stopping(m_received);
}

void TStopSignals::EndBySignal() const {
  std::signal(m_received, SIG_DFL);
  std::raise(m_received);
  // A signal the process may not die of: the conventional status of a stop by signal.
  std::_Exit(128 + m_received);
}
