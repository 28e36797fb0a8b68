#pragma once

// A peer of a simulator listening on a Unix socket (htmodemsim --socket), for one exchange:
//
//   QCOMPARE(SocketExchange(path, "AT\r", 500), QByteArray("AT\r\r\nOK\r\n"));

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

// Connects afresh, sends `bytes` and returns what arrives within `ms` milliseconds (sooner
// once `until` arrived, when given); empty when the socket takes no connection.
inline QByteArray SocketExchange(const QString& path, const QByteArray& bytes, int ms,
                                 const QByteArray& until = {}) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
  QByteArray got;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size()) {
    QElapsedTimer clock;
    clock.start();
    for (pollfd p{fd, POLLIN, 0};
         clock.elapsed() < ms && (until.isEmpty() || got != until) && ::poll(&p, 1, 50) >= 0;) {
      char buffer[256];
      if ((p.revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, n);
    }
  }
  ::close(fd);
  return got;
}
