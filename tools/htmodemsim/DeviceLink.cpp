#include "DeviceLink.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace {

// How often a device that hung up is looked for again: a replugged gadget is back within a
// fraction of a second, and a modem answers no sooner than its host's first command anyway.
constexpr auto ReopenInterval = std::chrono::milliseconds(100);

}  // namespace

TDeviceLink::TDeviceLink(std::string path) : m_path(std::move(path)) {
  m_fd = OpenRaw();
  if (m_fd < 0) throw SystemError("open " + m_path);
}

TDeviceLink::~TDeviceLink() {
  Drop();
}

int TDeviceLink::OpenRaw() const {
  const int fd = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // A gadget's terminal starts cooked, echoing and translating line ends, as any terminal.
  termios raw{};
  if (::tcgetattr(fd, &raw) == 0) {
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd, TCSANOW, &raw);
  }
  return fd;
}

void TDeviceLink::PeerGone() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_retryAt = Clock::now() + ReopenInterval;
}

void TDeviceLink::Retry(Clock::time_point now) {
  if (m_fd >= 0 || !m_retryAt || now < *m_retryAt) return;
  m_fd = OpenRaw();
  if (m_fd >= 0) {
    m_retryAt.reset();
  } else {
    m_retryAt = now + ReopenInterval;
  }
}

void TDeviceLink::Drop() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_retryAt.reset();
}
