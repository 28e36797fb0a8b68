#pragma once

// A network serial server for one test: ser2net on loopback, run with a private configuration
// in front of a simulator's pseudo-terminal, and optionally a relay that delays each direction
// (htnetdelay):
//
//   TSer2NetProcess server(sim.LinkPath());
//   QVERIFY2(server.Start(), qPrintable(server.ErrorText()));
//   qputenv("HTFLASH_COM1", server.Address().toLocal8Bit());   // rfc2217://127.0.0.1:PORT
//
// The port is a free one of this moment (a port another program takes meanwhile makes the
// start try again with another), never a fixed one: a system's own ser2net may hold its ports.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace ser2net_detail {

// A TCP port of 127.0.0.1 that is free now.
inline quint16 FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  quint16 port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool Accepts(quint16 port) {
  QTcpSocket probe;
  probe.connectToHost(QStringLiteral("127.0.0.1"), port);
  const bool up = probe.waitForConnected(200);
  probe.abort();
  return up;
}

inline void StopProcess(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(3000)) {
    process.kill();
    process.waitForFinished(3000);
  }
}

}  // namespace ser2net_detail

class TSer2NetProcess {
 public:
  static constexpr char Signature[] = "htflash test rack, slot 1";

  // `device`: the serial device the server serves. `delayMs` > 0 puts a relay that holds each
  // direction that long in front of it; `answerBaud` makes the relay rewrite the server's
  // answer to the line speed (a server that refuses 115200 bit/s).
  explicit TSer2NetProcess(QString device, int delayMs = 0, quint32 answerBaud = 0)
      : m_device(std::move(device)), m_delayMs(delayMs), m_answerBaud(answerBaud) {}
  // A server in raw mode: the line's bytes and nothing else, settings fixed by its
  // configuration.
  void SetRaw(bool raw) { m_raw = raw; }
  ~TSer2NetProcess() { Stop(); }
  TSer2NetProcess(const TSer2NetProcess&) = delete;
  TSer2NetProcess& operator=(const TSer2NetProcess&) = delete;

  bool Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      m_port = ser2net_detail::FreePort();
      if (m_port == 0) return Fail(QStringLiteral("no free TCP port"));
      if (StartServer()) return StartRelay();
      if (!m_error.contains(QLatin1String("did not listen"))) return false;
    }
    return false;
  }

  // Stops the server (SIGKILL with `abruptly`: no goodbye to the client).
  void Stop(bool abruptly = false) {
    if (abruptly && m_server.state() != QProcess::NotRunning) {
      m_server.kill();
      m_server.waitForFinished(3000);
    }
    ser2net_detail::StopProcess(m_server);
    if (!abruptly) ser2net_detail::StopProcess(m_relay);
  }
  // Starts the server again on the same port, behind the same relay.
  bool Restart() { return StartServer(); }

  bool Running() const { return m_server.state() == QProcess::Running; }
  QString ErrorText() const { return m_error; }
  quint16 ServerPort() const { return m_port; }
  // The address the utility is given: the relay's when there is one.
  QString Address() const {
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(m_raw ? QStringLiteral("tcp") : QStringLiteral("rfc2217"))
        .arg(m_relayPort != 0 ? m_relayPort : m_port);
  }
  QByteArray Output() { return m_server.readAll(); }

 private:
  bool Fail(const QString& why) {
    m_error = why;
    Stop();
    return false;
  }

  bool StartServer() {
    const QString config = m_dir.filePath(QStringLiteral("ser2net.yaml"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return Fail(file.errorString());
    file.write(QStringLiteral("%YAML 1.1\n---\n"
                              "connection: &modem\n"
                              "    accepter: %4tcp,127.0.0.1,%1\n"
                              "    options:\n"
                              "      kickolduser: true\n"
                              "      signature: \"%2\"\n"
                              "    connector: serialdev,%3,115200n81,rtscts,local\n")
                   .arg(m_port)
                   .arg(QLatin1String(Signature), m_device,
                        m_raw ? QString() : QStringLiteral("telnet(rfc2217),"))
                   .toUtf8());
    file.close();
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    // -u: no lock files in the system's lock folder; -d: in the foreground, its log on
    // standard output.
    m_server.start(QStringLiteral("ser2net"),
                   {QStringLiteral("-d"), QStringLiteral("-u"), QStringLiteral("-c"), config});
    if (!m_server.waitForStarted(5000))
      return Fail(QStringLiteral("ser2net: ") + m_server.errorString());
    if (!QTest::qWaitFor([&] { return ser2net_detail::Accepts(m_port) || !Running(); }, 5000) ||
        !Running()) {
      const QString output = QString::fromLocal8Bit(m_server.readAll());
      return Fail(QStringLiteral("ser2net did not listen on port %1: %2").arg(m_port).arg(output));
    }
    return true;
  }

  bool StartRelay() {
    if (m_delayMs <= 0 && m_answerBaud == 0) return true;
    QStringList args{QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(m_port),
                     QStringLiteral("--delay"), QString::number(m_delayMs)};
    if (m_answerBaud != 0) args << QStringLiteral("--answer-baud") << QString::number(m_answerBaud);
    m_relay.start(
        QDir(qEnvironmentVariable("HTFLASH_BIN_DIR")).filePath(QStringLiteral("htnetdelay")), args);
    if (!m_relay.waitForStarted(5000))
      return Fail(QStringLiteral("htnetdelay: ") + m_relay.errorString());
    while (!m_relay.canReadLine()) {
      if (!m_relay.waitForReadyRead(5000))
        return Fail(QStringLiteral("htnetdelay did not come up"));
    }
    const QString line = QString::fromLocal8Bit(m_relay.readLine()).trimmed();
    m_relayPort = static_cast<quint16>(line.section(QLatin1Char(':'), -1).toUInt());
    return m_relayPort != 0 ? true : Fail(QStringLiteral("htnetdelay said: ") + line);
  }

  QString m_device;
  int m_delayMs;
  quint32 m_answerBaud;
  bool m_raw = false;
  QTemporaryDir m_dir;
  QProcess m_server;
  QProcess m_relay;
  quint16 m_port = 0;
  quint16 m_relayPort = 0;
  QString m_error;
};
