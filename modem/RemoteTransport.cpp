#include "modem/RemoteTransport.h"

#include "messages/Diagnostics.h"
#include "modem/ComPortControl.h"
#include "modem/LineWait.h"
#include "modem/RemoteAddress.h"
#include "modem/SerialErrors.h"
#include "modem/SerialLink.h"

using namespace std::chrono_literals;

namespace {

// A server on the far side of a network is connected within this, its name looked up
// included, or is no usable port.
constexpr auto ConnectTimeout = 5s;
// How often the estimate of what left the server's UART is brought forward while bytes are on
// their way.
constexpr auto PaceInterval = 10ms;
// Why an opening cut short by a stop failed.
const QString StoppingReason = QStringLiteral("the program is stopping");
// Decoded bytes the transport reads ahead of the link's receive buffer; beyond that the
// socket's own buffer fills and the server is held back in turn.
constexpr qint64 RemoteReadAhead = 4096;

}  // namespace

TRemoteTransport::TRemoteTransport(TRemoteAddress::TKind protocol, QObject* parent)
    : TLineTransport(parent), m_speaks(protocol) {
  m_pace.setInterval(PaceInterval);
  m_pace.setTimerType(Qt::PreciseTimer);
  connect(&m_pace, &QTimer::timeout, this, [this] {
    Pump();
    NoteProgress();
  });
  m_tick.setSingleShot(true);
  connect(&m_tick, &QTimer::timeout, this, [this] {
    if (!m_protocol || m_failed) return;
    m_protocol->Tick(Clock::now());
    Pump();
    NoteProgress();
  });
  connect(&m_socket, &TServerSocket::ReadyRead, this, &TRemoteTransport::OnReadyRead);
  connect(&m_socket, &TServerSocket::Lost, this, &TRemoteTransport::OnLost);
}

TRemoteTransport::~TRemoteTransport() {
  m_open = false;
}

void TRemoteTransport::Refuse(const QString& reason) {
  m_open = false;
  m_pace.stop();
  m_tick.stop();
  m_socket.Abort();
  m_protocol.reset();
  Diagnose(OpenFailureMessage(m_line, TOpenFailure::Other, reason));
  throw ESerialError(OpenFailureSummary(m_line, TOpenFailure::Other).toStdString());
}

void TRemoteTransport::Open(const TLineAddress& line, std::int32_t baud, const QString&) {
  m_socket.Abort();
  m_open = false;
  m_failed = false;
  m_failReason.clear();
  m_rx.clear();
  m_pace.stop();
  m_tick.stop();
  m_protocol.reset();
  m_line = line;
  m_baud = baud;
  if (!line.Problem.isEmpty()) Refuse(line.Problem);

  if (const auto failure = m_socket.Connect(line.Host, line.Port, ConnectTimeout)) Refuse(*failure);
  const QString name = line.Title();
  m_pacing.Reset(baud, Clock::now());
  if (m_speaks == TRemoteAddress::TKind::Rfc2217) {
    m_protocol = std::make_unique<TComPortControl>(m_pacing, name);
  } else {
    m_protocol = std::make_unique<TRawLine>(m_pacing, name);
  }
  m_protocol->Confirmed = [this](const QString& what, const QString& value) {
    emit Confirmed(what, value);
  };
  m_protocol->Start(baud, Clock::now());
  Settle();
  while (m_settle.state == TServerProtocol::TSettle::TState::Waiting && !m_failed) {
    const auto by = m_settle.decidedBy;
    const TWaitEnd end = WaitInEventLoop(
        [&] {
          return m_failed || m_settle.state != TServerProtocol::TSettle::TState::Waiting ||
                 m_settle.decidedBy != by;
        },
        by, [this] { return m_stopped; });
    if (end == TWaitEnd::Stopped) Refuse(StoppingReason);
    Settle();
  }
  // ser2net, for one, closes the connection when it cannot open its own serial device.
  if (m_failed) {
    Refuse(QStringLiteral("%1 (is its serial device there, and free?)").arg(m_failReason));
  }
  if (m_settle.state == TServerProtocol::TSettle::TState::Refused) Refuse(m_settle.refusal);

  // What the server said of itself names the port from here on: said once while it stays the
  // same, though every open asks.
  if (const auto signature = m_protocol->Signature()) {
    if (!signature->isEmpty() && *signature != RemoteServerSignature(line.Text)) {
      Diagnose(QStringLiteral("%1: the server says it is \"%2\".").arg(name, *signature));
    }
    NoteRemoteServerSignature(line.Text, *signature);
  }
  m_open = true;
  Flush();
  if (Decode() && !m_rx.isEmpty())
    QMetaObject::invokeMethod(this, &TLineTransport::ReadyRead, Qt::QueuedConnection);
}

// While the line opens, what the server's answers decide.
void TRemoteTransport::Settle() {
  m_settle = m_protocol->Settle(Clock::now());
  Flush();
}

void TRemoteTransport::Flush() {
  if (!m_protocol) return;
  m_socket.Write(m_protocol->TakeOutgoing());
  const auto next = m_protocol->NextTick();
  if (!next) {
    m_tick.stop();
    return;
  }
  m_tick.start(std::max(std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()),
                        std::chrono::milliseconds(0)));
}

bool TRemoteTransport::Decode() {
  if (!m_protocol || m_failed) return false;
  bool any = false;
  // Until the line has opened, what the server sends of it is dropped (the line starts
  // empty), so the server's answers are read whatever came before them.
  QByteArray dropped;
  QByteArray& data = m_open ? m_rx : dropped;
  while (m_socket.BytesAvailable() > 0 && (!m_open || m_rx.size() < RemoteReadAhead)) {
    const QByteArray raw = m_socket.Read(RemoteReadAhead - m_rx.size());
    if (raw.isEmpty()) break;
    any = true;
    m_protocol->Decode(raw, data, Clock::now());
    dropped.clear();
  }
  return any;
}

void TRemoteTransport::OnReadyRead() {
  if (!Decode()) return;
  Flush();
  if (!m_open) {
    Settle();
    return;
  }
  Pump();
  NoteProgress();
  if (!m_rx.isEmpty()) emit ReadyRead();
}

// Hands to the socket what the line may take now, and lets the protocol learn how far the
// server has read it.
void TRemoteTransport::Pump() {
  if (!m_open || m_failed) return;
  const auto now = Clock::now();
  const QByteArray part = m_pacing.Take(now);
  if (!part.isEmpty()) m_socket.Write(m_protocol->Encode(part));
  m_protocol->Handed(now);
  Flush();
  if (m_pacing.Held() > 0 || m_pacing.InFlight(now) > 0) {
    if (!m_pace.isActive()) m_pace.start();
  } else {
    m_pace.stop();
  }
}

void TRemoteTransport::NoteProgress() {
  if (m_open && m_pacing.Progressed(Clock::now())) emit BytesWritten();
}

void TRemoteTransport::OnLost(const QString& reason) {
  if (m_failed) return;
  m_failed = true;
  m_failReason = reason;
  if (!m_open) return;
  m_pace.stop();
  m_tick.stop();
  emit Failed(QStringLiteral("the connection to the server was lost: %1").arg(reason));
}

bool TRemoteTransport::IsOpen() const {
  return m_open;
}

void TRemoteTransport::SetBaud(std::int32_t baud) {
  // The line's speed was set and confirmed when it opened; the program asks for no other.
  m_baud = baud;
  m_pacing.SetBaud(baud);
}

qint64 TRemoteTransport::Write(const QByteArray& bytes) {
  if (!m_open || m_failed) return -1;
  m_pacing.Hold(bytes);
  Pump();
  return bytes.size();
}

void TRemoteTransport::PushHeld() {
  Pump();
}

qint64 TRemoteTransport::Pending() const {
  return m_open ? m_pacing.Held() : 0;
}

// The last round trip's bytes are the transmitter's (below).
qint64 TRemoteTransport::Queued() const {
  return m_open ? m_pacing.Queued(Clock::now()) : 0;
}

TLineTransport::TTransmitter TRemoteTransport::Transmitter() {
  return {m_open && m_pacing.InFlight(Clock::now()) > 0, std::nullopt};
}

std::chrono::milliseconds TRemoteTransport::ReachDelay() const {
  return m_open ? m_pacing.ReachDelay(Clock::now()) : std::chrono::milliseconds(0);
}

void TRemoteTransport::ClearOutput() {
  if (!m_open) return;
  m_pacing.Drop(Clock::now());
  if (!m_failed) {
    m_protocol->Purge();
    Flush();
  }
  m_pace.stop();
}

void TRemoteTransport::WaitForWritten(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (m_open && !m_failed && m_pacing.Held() > 0 && Clock::now() < end) {
    Pump();
    m_socket.WaitForWritten(PaceInterval);
    if (m_socket.WaitForReadyRead(PaceInterval) && Decode()) Flush();
  }
}

qint64 TRemoteTransport::BytesAvailable() const {
  return m_open ? m_rx.size() : 0;
}

QByteArray TRemoteTransport::Read(qint64 maximum) {
  const QByteArray taken = m_rx.left(static_cast<qsizetype>(maximum));
  m_rx.remove(0, taken.size());
  // Room again: what the socket held back comes in.
  if (m_open && Decode()) Flush();
  return taken;
}

void TRemoteTransport::Close(bool dropUnsent) {
  if (!m_open) return;
  m_pace.stop();
  m_tick.stop();
  m_open = false;
  if (!m_failed && dropUnsent) {
    m_protocol->Purge();
    m_socket.Write(m_protocol->TakeOutgoing());
  }
  m_socket.Close();
  m_protocol.reset();
}

void TRemoteTransport::Stop() {
  m_stopped = true;
  m_socket.Stop();
}
