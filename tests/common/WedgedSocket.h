#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstring>

// A socket that takes connections and never answers: a bus that hangs, or a stopped one.
class TWedgedSocket {
 public:
  TWedgedSocket() = default;
  TWedgedSocket(const TWedgedSocket&) = delete;
  TWedgedSocket& operator=(const TWedgedSocket&) = delete;
  ~TWedgedSocket() {
    if (m_fd >= 0) ::close(m_fd);
  }

  bool Listen(const QString& path) {
    QFile::remove(path);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    if (m_fd < 0 || std::size_t(name.size()) >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    return ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(m_fd, 8) == 0;
  }

  // Whether a connection waits to be taken (it never is) within `ms`.
  bool Knocked(int ms) const {
    pollfd wanted{m_fd, POLLIN, 0};
    return ::poll(&wanted, 1, ms) == 1;
  }

 private:
  int m_fd = -1;
};
