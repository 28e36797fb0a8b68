#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "modem/LineWait.h"

// The connection to a network serial server: a TCP socket whose connecting, the host name's
// lookup included, waits in the event loop within its bound and ends at once on Stop(); whose
// bytes waiting to be written are bounded (a server that reads nothing fails the line instead
// of filling this program's memory); and whose closing finishes in the background.
class TServerSocket final : public QObject {
  Q_OBJECT

 public:
  using Clock = std::chrono::steady_clock;

  explicit TServerSocket(QObject* parent = nullptr);
  ~TServerSocket() override;

  // Connects to `host`:`port` within `bound`, its name looked up on the way (each of its
  // addresses tried in turn); the reason when it does not, for standard error. A connection
  // of this object still closing is let finish first.
  std::optional<QString> Connect(const QString& host, quint16 port, Clock::duration bound);
  bool Connected() const;

  // Hands bytes to the network. More than MaxUnwritten bytes waiting to be written means the
  // server reads nothing: the connection is dropped and Lost follows.
  void Write(const QByteArray& bytes);
  qint64 BytesAvailable() const;
  QByteArray Read(qint64 maximum);

  // Closes the connection: what waits to be written still goes, in the background, for at
  // most the closing's bound.
  void Close();
  // Drops the connection at once.
  void Abort();
  // The run of the line's link is ending: a connecting in hand ends at once, and so does every
  // connecting from now on.
  void Stop();

  // Without the event loop (the program is ending): waits up to `timeout` for bytes to be
  // written, or for bytes to come.
  void WaitForWritten(std::chrono::milliseconds timeout);
  bool WaitForReadyRead(std::chrono::milliseconds timeout);

  static constexpr qint64 MaxUnwritten = 64 * 1024;

 signals:
  void ReadyRead();
  // The connection ended while open; `reason` is for standard error. Delivered through the
  // event loop.
  void Lost(const QString& reason);

 private:
  TWaitEnd ConnectTo(const QHostAddress& address, quint16 port, Clock::time_point deadline);
  void OnError();
  void Fail(const QString& reason);

  std::unique_ptr<QTcpSocket> m_socket;
  // Connections closing in the background, children of this object until they are gone.
  std::vector<QTcpSocket*> m_closing;
  // Counts the connections, so that news of an earlier one says nothing of this one.
  quint64 m_generation = 0;
  bool m_connecting = false;
  QString m_connectError;
  bool m_lost = false;
  bool m_stopped = false;
};
