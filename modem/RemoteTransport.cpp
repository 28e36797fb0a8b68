#include "modem/RemoteTransport.h"

#include <QHostAddress>
#include <algorithm>
#include <cstring>
#include <thread>

#include "messages/Diagnostics.h"
#include "modem/SerialErrors.h"
#include "modem/SerialLink.h"

using namespace std::chrono_literals;

namespace {

// A server on the far side of a network answers within these, or is no usable port.
constexpr auto ConnectTimeout = 5s;
constexpr auto SettingsTimeout = 2s;
// A modem-control request the server has not acknowledged by then is noted and let go.
constexpr auto ModemControlGrace = 1s;
// A server that has answered none of the queries behind the data by then answers none: the
// line time counts from the hand-over instead.
constexpr auto QueryPatience = 2s;
constexpr auto CloseTimeout = 1s;
// The line time that may travel to the server ahead of what its UART has sent: enough to keep
// the line busy across a network's round trip, little enough that the upload's progress and
// end follow the line closely.
constexpr auto MaxLineTimeInFlight = 250ms;
// How often the estimate of what left the server's UART is brought forward while bytes are on
// their way.
constexpr auto PaceInterval = 10ms;
constexpr int MaxQueriesInFlight = 16;
// Decoded bytes the transport reads ahead of the link's receive buffer; beyond that the
// socket's own buffer fills and the server is held back in turn.
constexpr qint64 RemoteReadAhead = 4096;
constexpr qint64 SocketReadBuffer = 16 * 1024;
constexpr qsizetype MaxSubnegotiation = 512;

// Telnet (RFC 854) and its COM port option (RFC 2217).
enum : quint8 {
  Se = 240,
  Sb = 250,
  Will = 251,
  Wont = 252,
  Do = 253,
  Dont = 254,
  Iac = 255,
};
enum : quint8 { OptBinary = 0, OptSuppressGoAhead = 3, OptComPort = 44 };
enum : quint8 {
  CmdSignature = 0,
  CmdSetBaudrate = 1,
  CmdSetDatasize = 2,
  CmdSetParity = 3,
  CmdSetStopsize = 4,
  CmdSetControl = 5,
  CmdNotifyLinestate = 6,
  CmdFlowSuspend = 8,
  CmdFlowResume = 9,
  CmdSetLinestateMask = 10,
  CmdPurgeData = 12,
  ServerOffset = 100,
};
constexpr quint8 ParityNone = 1;
constexpr quint8 ControlHardwareFlow = 3;
constexpr quint8 ControlDtrOn = 8;
constexpr quint8 ControlRtsOn = 11;
constexpr quint8 PurgeTransmit = 2;
constexpr quint8 PurgeBoth = 3;
constexpr quint8 LinestateShiftEmpty = 0x40;

// SET-CONTROL's values come in groups, each answered with a value of its own group.
int ControlGroup(quint32 value) {
  if (value <= 3 || (value >= 17 && value <= 19)) return 0;  // outbound flow control
  if (value <= 6) return 1;                                  // break
  if (value <= 9) return 2;                                  // DTR
  if (value <= 12) return 3;                                 // RTS
  return 4;                                                  // inbound flow control
}

QByteArray Escaped(const QByteArray& bytes) {
  if (!bytes.contains(char(Iac))) return bytes;
  QByteArray out;
  out.reserve(bytes.size() + 8);
  for (const char c : bytes) {
    out.append(c);
    if (static_cast<quint8>(c) == Iac) out.append(c);
  }
  return out;
}

}  // namespace

TRemoteTransport::TRemoteTransport(QObject* parent) : TLineTransport(parent) {
  m_socket.setReadBufferSize(SocketReadBuffer);
  m_pace.setInterval(PaceInterval);
  m_pace.setTimerType(Qt::PreciseTimer);
  connect(&m_pace, &QTimer::timeout, this, [this] {
    if (!m_open || m_failed) return;
    // A server that ignores the queries: the line time counts from the hand-over.
    if (Rfc2217() && !m_requests.empty()) {
      const auto oldest = std::find_if(m_requests.begin(), m_requests.end(),
                                       [](const TRequest& r) { return r.marker >= 0; });
      if (oldest != m_requests.end() && m_confirmed == 0 && !m_queriesIgnored &&
          Clock::now() - oldest->asked > QueryPatience) {
        m_queriesIgnored = true;
        Diagnose(QStringLiteral("%1: the server answers no queries; what it sends is "
                                "counted by the line's time from the hand-over.")
                     .arg(m_line.Title()));
        Confirm(m_handed, Clock::now());
      }
    }
    Pump();
    NoteProgress();
  });
  connect(&m_socket, &QTcpSocket::readyRead, this, [this] {
    if (!m_open || m_failed) return;
    if (Parse()) {
      Pump();
      NoteProgress();
      if (!m_rx.isEmpty()) emit ReadyRead();
    }
  });
  connect(&m_socket, &QTcpSocket::disconnected, this,
          [this] { OnSocketGone(QStringLiteral("the server closed the connection")); });
  connect(&m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
    OnSocketGone(error == QAbstractSocket::RemoteHostClosedError
                     ? QStringLiteral("the server closed the connection")
                     : m_socket.errorString());
  });
}

TRemoteTransport::~TRemoteTransport() {
  m_open = false;
  m_socket.abort();
}

TRemoteTransport::Clock::duration TRemoteTransport::ByteTime() const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
      1'000'000'000LL * LineBitsPerByte / std::max<std::int32_t>(m_baud, 1)));
}

void TRemoteTransport::Reset() {
  m_open = false;
  m_failed = false;
  m_failReason.clear();
  m_rx.clear();
  m_parse = TParse::Data;
  m_sub.clear();
  m_willSent.clear();
  m_doSent.clear();
  m_requests.clear();
  m_answered.clear();
  m_suspended = false;
  m_queriesIgnored = false;
  m_pending.clear();
  m_handed = 0;
  m_lastQueryAt = 0;
  m_confirmed = 0;
  m_goneBase = 0;
  m_chunks.clear();
  m_lineFreeAt = Clock::now();
  m_goneReported = 0;
  m_roundTrip = Clock::duration::zero();
  ++m_generation;
}

void TRemoteTransport::Refuse(const QString& reason) {
  m_open = false;
  m_pace.stop();
  m_socket.abort();
  Diagnose(OpenFailureMessage(m_line, TOpenFailure::Other, reason));
  throw ESerialError(OpenFailureSummary(m_line, TOpenFailure::Other).toStdString());
}

void TRemoteTransport::Open(const TLineAddress& line, std::int32_t baud, const QString&) {
  const QString& device = line.Text;
  m_socket.abort();
  Reset();
  m_line = line;
  m_device = device;
  m_baud = baud;
  QString why;
  const auto address = ParseRemoteAddress(device, &why);
  if (!address) Refuse(why);
  m_address = *address;

  m_socket.connectToHost(m_address.host, m_address.port);
  if (!m_socket.waitForConnected(static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(ConnectTimeout).count()))) {
    Refuse(m_socket.error() == QAbstractSocket::SocketTimeoutError
               ? QStringLiteral("no connection within %1 s").arg(ConnectTimeout.count())
               : QStringLiteral("cannot connect: %1").arg(m_socket.errorString()));
  }
  // Commands and answers are a few bytes each; none of them may wait for more to come.
  m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);

  if (Rfc2217()) {
    // Eight-bit data both ways, no go-ahead, and the COM port option.
    Negotiate(Will, OptComPort);
    Negotiate(Will, OptBinary);
    Negotiate(Do, OptBinary);
    Negotiate(Will, OptSuppressGoAhead);
    Negotiate(Do, OptSuppressGoAhead);
    // The line's settings, each confirmed by the server's answer.
    Ask(CmdSetBaudrate, static_cast<quint32>(baud), 4, "the line speed");
    Ask(CmdSetDatasize, 8, 1, "8 data bits");
    Ask(CmdSetParity, ParityNone, 1, "no parity");
    Ask(CmdSetStopsize, 1, 1, "1 stop bit");
    Ask(CmdSetControl, ControlHardwareFlow, 1, "hardware flow control");
    const auto deadline = Clock::now() + SettingsTimeout;
    while (m_answered.size() < 5 && !m_failed && Clock::now() < deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (m_socket.bytesAvailable() == 0 &&
          !m_socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, left.count())))) {
        continue;
      }
      Parse();
    }
    // ser2net, for one, closes the connection when it cannot open its own serial device.
    if (m_failed) {
      Refuse(QStringLiteral("%1 (is its serial device there, and free?)").arg(m_failReason));
    }
    for (const char* what :
         {"the line speed", "8 data bits", "no parity", "1 stop bit", "hardware flow control"}) {
      const auto answer =
          std::find_if(m_answered.begin(), m_answered.end(),
                       [what](const TRequest& r) { return std::strcmp(r.what, what) == 0; });
      if (answer == m_answered.end()) {
        Refuse(QStringLiteral("the server did not confirm %1 within %2 s")
                   .arg(QLatin1String(what))
                   .arg(SettingsTimeout.count()));
      }
      if (answer->value != answer->answer) {
        Refuse(QStringLiteral("the server refused %1 (%2): it answered %3")
                   .arg(QLatin1String(what))
                   .arg(answer->value)
                   .arg(answer->answer));
      }
    }
    // The line starts empty on the server's side as well; its transmitter says when it has
    // sent its last bit, where it can tell.
    SendCommand(CmdPurgeData, QByteArray(1, char(PurgeBoth)));
    m_rx.clear();
    SendCommand(CmdSetLinestateMask, QByteArray(1, char(LinestateShiftEmpty)));
    Ask(CmdSignature, 0, 0, "its signature");
    Ask(CmdSetControl, ControlDtrOn, 1, "raising DTR");
    Ask(CmdSetControl, ControlRtsOn, 1, "raising RTS");
    // A server on a pseudo-terminal never acknowledges DTR; the line works without it.
    QTimer::singleShot(ModemControlGrace, this, [this, generation = m_generation] {
      if (!m_open || generation != m_generation) return;
      for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (it->command != CmdSetControl || it->marker >= 0) {
          ++it;
          continue;
        }
        Diagnose(QStringLiteral("%1: the server did not acknowledge %2; the flash goes "
                                "on without it.")
                     .arg(m_line.Title(), QLatin1String(it->what)));
        it = m_requests.erase(it);
      }
    });
  } else {
    Diagnose(QStringLiteral("%1: a raw TCP port takes no line settings: the server "
                            "itself must be set to %2 bit/s, 8 data bits, no parity, 1 stop bit "
                            "and hardware flow control.")
                 .arg(m_line.Title())
                 .arg(baud));
  }
  m_open = true;
  if (Parse() && !m_rx.isEmpty())
    QMetaObject::invokeMethod(this, &TLineTransport::ReadyRead, Qt::QueuedConnection);
}

void TRemoteTransport::Negotiate(quint8 verb, quint8 option) {
  QList<quint8>& sent = verb == Will ? m_willSent : m_doSent;
  if (sent.contains(option)) return;
  sent << option;
  const char command[] = {char(Iac), char(verb), char(option)};
  m_socket.write(command, sizeof command);
}

void TRemoteTransport::SendCommand(quint8 command, const QByteArray& value) {
  QByteArray bytes;
  bytes.append(char(Iac)).append(char(Sb)).append(char(OptComPort)).append(char(command));
  bytes.append(Escaped(value));
  bytes.append(char(Iac)).append(char(Se));
  m_socket.write(bytes);
}

void TRemoteTransport::Ask(quint8 command, quint32 value, int valueBytes, const char* what,
                           qint64 marker) {
  QByteArray bytes;
  for (int i = valueBytes - 1; i >= 0; --i) bytes.append(char((value >> (8 * i)) & 0xFF));
  TRequest request;
  request.command = command;
  request.value = value;
  request.marker = marker;
  request.what = what;
  request.asked = Clock::now();
  m_requests.push_back(request);
  SendCommand(command, bytes);
}

bool TRemoteTransport::Parse() {
  bool any = false;
  while (m_rx.size() < RemoteReadAhead && m_socket.bytesAvailable() > 0) {
    const QByteArray raw = m_socket.read(RemoteReadAhead - m_rx.size());
    if (raw.isEmpty()) break;
    any = true;
    if (!Rfc2217()) {
      m_rx.append(raw);
      continue;
    }
    for (const char ch : raw) {
      const auto c = static_cast<quint8>(ch);
      switch (m_parse) {
        case TParse::Data:
          if (c == Iac) {
            m_parse = TParse::Iac;
          } else {
            m_rx.append(ch);
          }
          break;
        case TParse::Iac:
          if (c == Iac) {
            m_rx.append(ch);
            m_parse = TParse::Data;
          } else if (c >= Will && c <= Dont) {
            m_verb = c;
            m_parse = TParse::Verb;
          } else if (c == Sb) {
            m_sub.clear();
            m_parse = TParse::Sub;
          } else {
            m_parse = TParse::Data;  // no operation, go ahead and the like
          }
          break;
        case TParse::Verb:
          OnCommand(m_verb, c);
          m_parse = TParse::Data;
          break;
        case TParse::Sub:
          if (c == Iac) {
            m_parse = TParse::SubIac;
          } else if (m_sub.size() < MaxSubnegotiation) {
            m_sub.append(ch);
          }
          break;
        case TParse::SubIac:
          if (c == Se) {
            OnSubnegotiation(m_sub);
            m_parse = TParse::Data;
          } else if (c == Iac) {
            if (m_sub.size() < MaxSubnegotiation) m_sub.append(ch);
            m_parse = TParse::Sub;
          } else {
            m_parse = TParse::Data;
          }
          break;
      }
    }
  }
  return any;
}

void TRemoteTransport::OnCommand(quint8 verb, quint8 option) {
  const bool wanted = option == OptBinary || option == OptSuppressGoAhead || option == OptComPort;
  if (verb == Do) {
    if (wanted) {
      Negotiate(Will, option);
    } else {
      const char refusal[] = {char(Iac), char(Wont), char(option)};
      m_socket.write(refusal, sizeof refusal);
    }
  } else if (verb == Will) {
    // The server's own echo or anything else it offers would change the line's bytes.
    if (wanted && option != OptComPort) {
      Negotiate(Do, option);
    } else if (!wanted) {
      const char refusal[] = {char(Iac), char(Dont), char(option)};
      m_socket.write(refusal, sizeof refusal);
    }
  }
}

void TRemoteTransport::OnSubnegotiation(const QByteArray& body) {
  if (body.size() < 2 || static_cast<quint8>(body[0]) != OptComPort) return;
  const auto command = static_cast<quint8>(body[1]);
  if (command < ServerOffset) return;
  OnAnswer(static_cast<quint8>(command - ServerOffset), body.mid(2));
}

void TRemoteTransport::OnAnswer(quint8 command, const QByteArray& value) {
  const auto now = Clock::now();
  quint32 number = 0;
  for (const char c : value.left(4)) number = (number << 8) | static_cast<quint8>(c);
  switch (command) {
    case CmdNotifyLinestate:
      // The transmitter has sent its last bit: once the server has read everything, the line
      // has nothing left, whatever its nominal time says.
      if ((number & LinestateShiftEmpty) != 0 && m_confirmed == m_handed && m_pending.isEmpty()) {
        m_chunks.clear();
        m_goneBase = m_confirmed;
        m_lineFreeAt = now;
      }
      return;
    case CmdFlowSuspend:
      m_suspended = true;
      return;
    case CmdFlowResume:
      m_suspended = false;
      Pump();
      return;
    default:
      break;
  }
  const auto request = std::find_if(m_requests.begin(), m_requests.end(), [&](const TRequest& r) {
    return r.command == command &&
           (command != CmdSetControl || ControlGroup(r.value) == ControlGroup(number));
  });
  if (request == m_requests.end()) return;
  TRequest answered = *request;
  m_requests.erase(request);
  if (command == CmdSignature) {
    m_signature = QString::fromUtf8(value).trimmed();
    // Said once while it stays the same, though every open asks.
    if (!m_signature.isEmpty() && m_signature != RemoteServerSignature(m_device)) {
      NoteRemoteServerSignature(m_device, m_signature);
      Diagnose(
          QStringLiteral("%1: the server says it is \"%2\".").arg(m_line.Title(), m_signature));
    }
    return;
  }
  // Every answer took at least one round trip; the shortest is the way there and back.
  NoteRoundTrip(now - answered.asked);
  if (answered.marker >= 0) {
    Confirm(answered.marker, now);
    return;
  }
  answered.answer = number;
  m_answered << answered;
}

void TRemoteTransport::Confirm(qint64 upTo, Clock::time_point at) {
  if (upTo <= m_confirmed) return;
  const auto start = std::max(m_lineFreeAt, at);
  const auto finish = start + (upTo - m_confirmed) * ByteTime();
  m_chunks.push_back({m_confirmed, upTo, start, finish});
  m_confirmed = upTo;
  m_lineFreeAt = finish;
}

qint64 TRemoteTransport::Gone(Clock::time_point now) const {
  while (!m_chunks.empty() && m_chunks.front().finish <= now) {
    m_goneBase = m_chunks.front().to;
    m_chunks.pop_front();
  }
  if (m_chunks.empty() || now <= m_chunks.front().start) return m_goneBase;
  const TChunk& c = m_chunks.front();
  const double part = std::chrono::duration<double>(now - c.start) / (c.finish - c.start);
  return c.from + static_cast<qint64>(static_cast<double>(c.to - c.from) * part);
}

qint64 TRemoteTransport::InFlight() const {
  return m_handed - Gone(Clock::now());
}

// Hands to the socket what the line may take within MaxLineTimeInFlight, and asks behind it
// how far the server has read.
void TRemoteTransport::Pump() {
  if (!m_open || m_failed) return;
  // What travels on the network towards the server is not yet queued at its UART: the bytes
  // of two round trips may be on their way besides, so that a distant server's line is kept
  // busy as a near one's.
  const qint64 budget = std::max<qint64>(1, (MaxLineTimeInFlight + 2 * m_roundTrip) / ByteTime());
  qint64 inFlight = InFlight();
  while (!m_pending.isEmpty() && !m_suspended && inFlight < budget) {
    const qint64 count = std::min<qint64>(m_pending.size(), budget - inFlight);
    const QByteArray part = m_pending.left(static_cast<qsizetype>(count));
    m_socket.write(Rfc2217() ? Escaped(part) : part);
    m_pending.remove(0, static_cast<qsizetype>(count));
    m_handed += count;
    inFlight += count;
  }
  if (m_handed > m_lastQueryAt) {
    if (!Rfc2217() || m_queriesIgnored) {
      Confirm(m_handed, Clock::now());
      m_lastQueryAt = m_handed;
    } else if (std::count_if(m_requests.begin(), m_requests.end(), [](const TRequest& r) {
                 return r.marker >= 0;
               }) < MaxQueriesInFlight) {
      Ask(CmdSetBaudrate, 0, 4, "a query", m_handed);
      m_lastQueryAt = m_handed;
    }
  }
  if (!m_pending.isEmpty() || InFlight() > 0) {
    if (!m_pace.isActive()) m_pace.start();
  } else {
    m_pace.stop();
  }
}

void TRemoteTransport::NoteRoundTrip(Clock::duration sample) {
  if (m_roundTrip == Clock::duration::zero() || sample < m_roundTrip) m_roundTrip = sample;
}

std::chrono::milliseconds TRemoteTransport::ReachDelay() const {
  if (!m_open) return std::chrono::milliseconds(0);
  const qint64 ahead = m_pending.size() + InFlight();
  return std::chrono::ceil<std::chrono::milliseconds>(m_roundTrip / 2 + ahead * ByteTime());
}

void TRemoteTransport::NoteProgress() {
  const qint64 gone = m_handed - InFlight();
  if (gone == m_goneReported) return;
  m_goneReported = gone;
  emit BytesWritten();
}

void TRemoteTransport::OnSocketGone(const QString& reason) {
  if (m_failed) return;
  m_failed = true;
  m_failReason = reason;
  if (!m_open) return;
  m_pace.stop();
  emit Failed(QStringLiteral("the connection to the server was lost: %1").arg(reason));
}

bool TRemoteTransport::IsOpen() const {
  return m_open;
}

void TRemoteTransport::SetBaud(std::int32_t baud) {
  // The line's speed was set and confirmed when it opened; the program asks for no other.
  m_baud = baud;
}

qint64 TRemoteTransport::Write(const QByteArray& bytes) {
  if (!m_open || m_failed) return -1;
  m_pending.append(bytes);
  Pump();
  return bytes.size();
}

void TRemoteTransport::PushHeld() {
  Pump();
}

qint64 TRemoteTransport::Pending() const {
  return m_open ? m_pending.size() : 0;
}

// What the server's line still has to send beyond one round trip: the next block handed over
// when this reaches zero arrives at the server as its line runs dry, so a distant server's line
// does not pause between blocks. The last round trip's bytes are the transmitter's (below).
qint64 TRemoteTransport::Queued() const {
  if (!m_open) return 0;
  return std::max<qint64>(0, InFlight() - m_roundTrip / ByteTime());
}

std::optional<bool> TRemoteTransport::TransmitterBusy() const {
  if (!m_open) return std::nullopt;
  return InFlight() > 0;
}

void TRemoteTransport::ClearOutput() {
  if (!m_open) return;
  m_pending.clear();
  if (Rfc2217() && !m_failed) SendCommand(CmdPurgeData, QByteArray(1, char(PurgeTransmit)));
  // Queries still on their way speak of bytes that were dropped: they count as gone.
  m_confirmed = m_handed;
  m_lastQueryAt = m_handed;
  m_goneBase = m_handed;
  m_chunks.clear();
  m_lineFreeAt = Clock::now();
  m_goneReported = m_handed;
  m_pace.stop();
}

void TRemoteTransport::WaitForWritten(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (m_open && !m_failed && !m_pending.isEmpty() && Clock::now() < end) {
    Pump();
    m_socket.waitForBytesWritten(static_cast<int>(PaceInterval.count()));
    if (m_socket.waitForReadyRead(static_cast<int>(PaceInterval.count()))) Parse();
  }
}

qint64 TRemoteTransport::BytesAvailable() const {
  return m_open ? m_rx.size() : 0;
}

QByteArray TRemoteTransport::Read(qint64 maximum) {
  const QByteArray taken = m_rx.left(static_cast<qsizetype>(maximum));
  m_rx.remove(0, taken.size());
  // Room again: what the socket held back comes in.
  if (m_open && !m_failed) Parse();
  return taken;
}

void TRemoteTransport::Close(bool dropUnsent) {
  if (!m_open) return;
  m_pace.stop();
  const bool connected = !m_failed && m_socket.state() == QAbstractSocket::ConnectedState;
  m_open = false;
  if (connected) {
    if (dropUnsent && Rfc2217()) SendCommand(CmdPurgeData, QByteArray(1, char(PurgeTransmit)));
    m_socket.disconnectFromHost();
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
      m_socket.waitForDisconnected(static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(CloseTimeout).count()));
  }
  m_socket.abort();
  ++m_generation;
}
