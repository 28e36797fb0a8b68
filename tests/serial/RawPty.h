#pragma once

// A bare pseudo-terminal for tests that play the modem byte by byte: the test writes what the
// modem sends and reads what the link wrote.

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <cstdlib>

class TRawPty {
 public:
  TRawPty() {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) return;
    char name[128] = {};
    if (::ptsname_r(m_master, name, sizeof name) != 0) return;
    m_slaveName = QString::fromLocal8Bit(name);
    // Held open so the master survives the link closing and reopening its end.
    m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    ::tcgetattr(m_slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(m_slave, TCSANOW, &raw);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
  }
  ~TRawPty() { Hangup(); }
  TRawPty(const TRawPty&) = delete;
  TRawPty& operator=(const TRawPty&) = delete;

  bool Valid() const { return m_master >= 0 && m_slave >= 0; }
  QString SlaveName() const { return m_slaveName; }

  void Write(const QByteArray& bytes) const {
    if (::write(m_master, bytes.constData(), static_cast<size_t>(bytes.size())) < 0) return;
  }
  QByteArray ReadAvailable() const {
    QByteArray all;
    char buffer[4096];
    for (ssize_t got; (got = ::read(m_master, buffer, sizeof buffer)) > 0;) {
      all.append(buffer, got);
    }
    return all;
  }
  // At most `maximum` of what the link wrote, as a device that takes it at its own pace.
  QByteArray Read(qsizetype maximum) const {
    QByteArray some(maximum, Qt::Uninitialized);
    const ssize_t got = ::read(m_master, some.data(), static_cast<size_t>(maximum));
    some.resize(got > 0 ? got : 0);
    return some;
  }
  // The line goes dead under the link.
  void Hangup() {
    if (m_slave >= 0) ::close(m_slave);
    if (m_master >= 0) ::close(m_master);
    m_slave = m_master = -1;
  }

 private:
  int m_master = -1;
  int m_slave = -1;
  QString m_slaveName;
};
