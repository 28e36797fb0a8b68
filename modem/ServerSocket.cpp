/*
 * Carries one current TCP connection from name lookup to closing, with the event loop running
 * during its waits. Connect tries the addresses through ConnectTo; while that runs, OnError only
 * stores the error text, and afterwards socket trouble goes through Fail to a queued Lost. Close
 * moves the socket to m_closing, where it finishes writing, and the next Connect waits for that
 * list to empty. m_generation ties a queued Lost to its own connection, and m_lost makes a broken
 * one count as closed before its socket is removed.
 */
#include "modem/ServerSocket.h"

#include <QTimer>
#include <algorithm>

#include "modem/HostLookup.h"
#include "modem/LineWait.h"

using namespace std::chrono_literals;

namespace {

// What a closing connection may take to write what it still holds.
constexpr auto CloseTimeout = 1s;
// The socket reads this far ahead of the layers above; beyond it the server is held back.
constexpr qint64 SocketReadBuffer = 16 * 1024;
const QString ServerClosed = QStringLiteral("the server closed the connection");

}  // namespace

TServerSocket::TServerSocket(QObject* parent) : QObject(parent) {}

TServerSocket::~TServerSocket() {
  Abort();
  for (QTcpSocket* socket : m_closing) {
    // Without this, abort() could emit disconnected and run the handler from Close, which erases
    // from m_closing while this loop walks it.
    socket->disconnect(this);
    socket->abort();
  }
}

std::optional<QString> TServerSocket::Connect(const QString& host, quint16 port,
                                              Clock::duration bound) {
  // One deadline covers all the waits below. With a bound of 10 s, 1 s of closing and 3 s of
  // lookup leave 6 s for all the addresses together, not for each.
  const auto deadline = Clock::now() + bound;
  const auto cutShort = [bound](TWaitEnd end) {
    return end == TWaitEnd::Stopped
               ? QStringLiteral("the program is stopping")
               : QStringLiteral("no connection within %1 s")
                     .arg(std::chrono::duration_cast<std::chrono::seconds>(bound).count());
  };
  Abort();
  m_lost = false;
  // A server may serve one connection at a time: the last one is gone first.
  const auto stopped = [this] { return m_stopped; };
  WaitInEventLoop([this] { return m_closing.empty(); }, deadline, stopped);

  QList<QHostAddress> addresses;
  if (QHostAddress address; address.setAddress(host)) {
    addresses << address;
  } else {
    // The host name is looked up within the connection's bound.
    const THostLookup lookup(host);
    const TWaitEnd end = WaitInEventLoop([&] { return lookup.Done(); }, deadline, stopped);
    if (end != TWaitEnd::Done) return cutShort(end);
    addresses = lookup.Addresses();
    if (addresses.isEmpty())
      return QStringLiteral("cannot connect: %1 cannot be looked up: %2").arg(host, lookup.Error());
  }
  // Each failed address overwrites this, so the message names the last address's error.
  QString error;
  for (const QHostAddress& address : addresses) {
    const TWaitEnd end = ConnectTo(address, port, deadline);
    if (end != TWaitEnd::Done) return cutShort(end);
    if (Connected()) return std::nullopt;
    error = m_connectError;
  }
  return QStringLiteral("cannot connect: %1").arg(error);
}

// One attempt, within `deadline`: Done with the socket connected or with m_connectError set.
TWaitEnd TServerSocket::ConnectTo(const QHostAddress& address, quint16 port,
                                  Clock::time_point deadline) {
  Abort();
  ++m_generation;
  m_socket = std::make_unique<QTcpSocket>();
  QTcpSocket& socket = *m_socket;
  socket.setReadBufferSize(SocketReadBuffer);
  connect(&socket, &QTcpSocket::errorOccurred, this, &TServerSocket::OnError);
  connect(&socket, &QTcpSocket::disconnected, this, [this] {
    // While connecting, a disconnect is left to OnError, so that a failed address leads to the
    // next one instead of a Lost.
    if (!m_connecting) Fail(ServerClosed);
  });
  connect(&socket, &QTcpSocket::readyRead, this, &TServerSocket::ReadyRead);
  m_connecting = true;
  // The wait below takes any text here as failure, so one left from the previous address would end
  // it at once.
  m_connectError.clear();
  socket.connectToHost(address, port);
  const TWaitEnd end = WaitInEventLoop(
      [&] {
        return !m_connectError.isEmpty() || socket.state() == QAbstractSocket::ConnectedState;
      },
      deadline, [this] { return m_stopped; });
  m_connecting = false;
  if (end == TWaitEnd::Done && m_connectError.isEmpty()) {
    // Commands and answers are a few bytes each; none of them may wait for more to come.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return end;
  }
  // Reached on failure, timeout or stop. With the socket gone Connected() is false, which after
  // Done sends Connect on to the next address.
  Abort();
  return end;
}

void TServerSocket::OnError() {
  if (!m_socket) return;
  if (m_connecting) {
    m_connectError = m_socket->errorString();
    return;
  }
  Fail(m_socket->error() == QAbstractSocket::RemoteHostClosedError ? ServerClosed
                                                                   : m_socket->errorString());
}

void TServerSocket::Fail(const QString& reason) {
  if (m_lost) return;
  // Set before abort(), which can emit disconnected and come back here with ServerClosed; the
  // check above then keeps the first reason.
  m_lost = true;
  if (m_socket) m_socket->abort();
  // Queued, so a receiver may close or reconnect without doing so inside a socket signal or Write.
  // If a loss is queued at generation 4 and Close raises it to 5, nothing is emitted.
  QMetaObject::invokeMethod(
      this,
      [this, reason, generation = m_generation] {
        if (generation == m_generation) emit Lost(reason);
      },
      Qt::QueuedConnection);
}

bool TServerSocket::Connected() const {
  return m_socket && !m_lost && m_socket->state() == QAbstractSocket::ConnectedState;
}

void TServerSocket::Write(const QByteArray& bytes) {
  if (!Connected() || bytes.isEmpty()) return;
  m_socket->write(bytes);
  // Exactly 65536 waiting bytes still pass; one more drops the connection.
  if (m_socket->bytesToWrite() > MaxUnwritten) {
    Fail(QStringLiteral("the server has read nothing of the last %1 KiB sent to it")
             .arg(MaxUnwritten / 1024));
  }
}

qint64 TServerSocket::BytesAvailable() const {
  return Connected() ? m_socket->bytesAvailable() : 0;
}

QByteArray TServerSocket::Read(qint64 maximum) {
  return Connected() ? m_socket->read(maximum) : QByteArray();
}

void TServerSocket::Close() {
  if (!m_socket) return;
  ++m_generation;
  QTcpSocket* socket = m_socket.release();
  socket->disconnect(this);
  socket->setParent(this);
  const bool connected = !m_lost && socket->state() == QAbstractSocket::ConnectedState;
  if (connected) socket->disconnectFromHost();
  // With nothing left to write, the disconnect may already be complete. No disconnected signal
  // would then follow the connection made below, so the socket is disposed of here.
  if (!connected || socket->state() == QAbstractSocket::UnconnectedState) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  m_closing.push_back(socket);
  // Runs on the disconnect or at the time limit, whichever is first. It may be entered twice, as
  // abort() can emit disconnected, but a second erase finds nothing and a repeated deleteLater
  // still deletes once.
  const auto gone = [this, socket] {
    socket->abort();
    std::erase(m_closing, socket);
    socket->deleteLater();
  };
  connect(socket, &QTcpSocket::disconnected, this, gone);
  QTimer::singleShot(CloseTimeout, socket, gone);
}

void TServerSocket::Abort() {
  if (!m_socket) return;
  ++m_generation;
  m_socket->disconnect(this);
  m_socket->abort();
  m_socket.reset();
}

void TServerSocket::Stop() {
  // Waits read this flag through their stop condition, and Connect does not clear it.
  m_stopped = true;
}

void TServerSocket::WaitForWritten(std::chrono::milliseconds timeout) {
  if (Connected()) m_socket->waitForBytesWritten(static_cast<int>(timeout.count()));
}

bool TServerSocket::WaitForReadyRead(std::chrono::milliseconds timeout) {
  return Connected() && m_socket->waitForReadyRead(static_cast<int>(timeout.count()));
}
