#include "modem/ComPortControl.h"

#include <algorithm>

#include "messages/Diagnostics.h"

using namespace std::chrono_literals;

namespace {

// A server answers the settings within this, or is no usable port.
constexpr auto SettingsTimeout = 2s;
// How long past the settings' confirmation the opening waits for the server's signature: the
// record of a flash names a remote port by it, so it is settled before the line is used.
constexpr auto SignatureGrace = 1s;
// A modem-control request the server has not acknowledged by then is noted and let go.
constexpr auto ModemControlGrace = 1s;
// A server that has answered none of the queries behind the data by then answers none: the
// line time counts from the hand-over instead.
constexpr auto QueryPatience = 2s;
constexpr int MaxQueriesInFlight = 16;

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

// A value the server answered, as a person reads it: "none" for parity 1, "on" for DTR 8, the
// number where it has no name here.
QString ValueName(quint8 command, quint32 value) {
  if (command == CmdSetParity && value == ParityNone) return QStringLiteral("none");
  if (command == CmdSetControl) {
    switch (value) {
      case ControlHardwareFlow:
        return QStringLiteral("rts/cts");
      case ControlDtrOn:
      case ControlRtsOn:
        return QStringLiteral("on");
      case ControlDtrOn + 1:
      case ControlRtsOn + 1:
        return QStringLiteral("off");
      default:
        break;
    }
  }
  return QString::number(value);
}

}  // namespace

TComPortControl::TComPortControl(TLinePacing& pacing, QString name)
    : TServerProtocol(pacing),
      m_name(std::move(name)),
      m_codec({OptBinary, OptSuppressGoAhead, OptComPort}, {OptBinary, OptSuppressGoAhead}) {}

void TComPortControl::Start(std::int32_t baud, Clock::time_point now) {
  m_outgoing += m_codec.Start();
  m_settings = {{
      {CmdSetBaudrate, 4, "the line speed", "baud", static_cast<quint32>(baud), {}},
      {CmdSetDatasize, 1, "8 data bits", "data_size", 8, {}},
      {CmdSetParity, 1, "no parity", "parity", ParityNone, {}},
      {CmdSetStopsize, 1, "1 stop bit", "stop_size", 1, {}},
      {CmdSetControl, 1, "hardware flow control", "flow", ControlHardwareFlow, {}},
  }};
  for (int i = 0; i < int(m_settings.size()); ++i) {
    const TSetting& s = m_settings[static_cast<std::size_t>(i)];
    Ask(s.command, s.value, s.valueBytes, s.what, now, -1, i);
  }
  Ask(CmdSignature, 0, 0, "its signature", now);
  m_settingsBy = now + SettingsTimeout;
}

TServerProtocol::TSettle TComPortControl::Settle(Clock::time_point now) {
  using TState = TSettle::TState;
  if (m_ready) return {TState::Ready, {}, {}};
  if (m_refusal) return {TState::Refused, *m_refusal, {}};
  if (!m_lineStarted) {
    const bool answered = std::all_of(m_settings.begin(), m_settings.end(),
                                      [](const TSetting& s) { return s.answer.has_value(); });
    if (!answered && now < m_settingsBy) return {TState::Waiting, {}, m_settingsBy};
    for (const TSetting& s : m_settings) {
      if (!s.answer) {
        m_refusal = QStringLiteral("the server did not confirm %1 within %2 s")
                        .arg(QLatin1String(s.what))
                        .arg(SettingsTimeout.count());
      } else if (*s.answer != s.value) {
        m_refusal = QStringLiteral("the server refused %1 (%2): it answered %3")
                        .arg(QLatin1String(s.what))
                        .arg(s.value)
                        .arg(*s.answer);
      }
      if (m_refusal) return {TState::Refused, *m_refusal, {}};
    }
    LineStarts(now);
  }
  if (!m_signature && now < *m_lineStarted + SignatureGrace)
    return {TState::Waiting, {}, *m_lineStarted + SignatureGrace};
  // A signature that comes later does not change what this opening said the server is.
  m_ready = true;
  if (!m_signature) m_signature = QString();
  return {TState::Ready, {}, {}};
}

// The settings are confirmed: the line starts empty on the server's side as well, its
// transmitter says when it has sent its last bit, where it can tell, and DTR and RTS go up.
void TComPortControl::LineStarts(Clock::time_point now) {
  m_lineStarted = now;
  Send(CmdPurgeData, QByteArray(1, char(PurgeBoth)));
  Send(CmdSetLinestateMask, QByteArray(1, char(LinestateShiftEmpty)));
  Ask(CmdSetControl, ControlDtrOn, 1, "raising DTR", now);
  Ask(CmdSetControl, ControlRtsOn, 1, "raising RTS", now);
}

QByteArray TComPortControl::Encode(const QByteArray& data) {
  return TTelnetCodec::Escape(data);
}

void TComPortControl::Decode(const QByteArray& bytes, QByteArray& data, Clock::time_point now) {
  m_codec.Decode(bytes, data, [&](const QByteArray& body) { OnSubnegotiation(body, now); });
  m_outgoing += m_codec.TakeReplies();
}

void TComPortControl::Send(quint8 command, const QByteArray& value) {
  m_outgoing +=
      TTelnetCodec::Subnegotiation(QByteArray(1, char(OptComPort)) + char(command) + value);
}

void TComPortControl::Ask(quint8 command, quint32 value, int valueBytes, const char* what,
                          Clock::time_point now, qint64 marker, int setting) {
  QByteArray bytes;
  for (int i = valueBytes - 1; i >= 0; --i) bytes.append(char((value >> (8 * i)) & 0xFF));
  m_requests.push_back({command, value, marker, setting, what, now});
  Send(command, bytes);
}

void TComPortControl::OnSubnegotiation(const QByteArray& body, Clock::time_point now) {
  if (body.size() < 2 || static_cast<quint8>(body[0]) != OptComPort) return;
  const auto command = static_cast<quint8>(body[1]);
  if (command < ServerOffset) return;
  OnAnswer(static_cast<quint8>(command - ServerOffset), body.mid(2), now);
}

void TComPortControl::OnAnswer(quint8 command, const QByteArray& value, Clock::time_point now) {
  quint32 number = 0;
  for (const char c : value.left(4)) number = (number << 8) | static_cast<quint8>(c);
  switch (command) {
    case CmdNotifyLinestate:
      if ((number & LinestateShiftEmpty) != 0) m_pacing.TransmitterEmpty(now);
      return;
    case CmdFlowSuspend:
      m_pacing.SetSuspended(true);
      return;
    case CmdFlowResume:
      m_pacing.SetSuspended(false);
      return;
    default:
      break;
  }
  const auto request = std::find_if(m_requests.begin(), m_requests.end(), [&](const TRequest& r) {
    return r.command == command &&
           (command != CmdSetControl || ControlGroup(r.value) == ControlGroup(number));
  });
  if (request == m_requests.end()) return;
  const TRequest answered = *request;
  m_requests.erase(request);
  if (command == CmdSignature) {
    if (m_ready) return;
    m_signature = QString::fromUtf8(value).trimmed();
    Confirm("signature", *m_signature);
    return;
  }
  if (answered.setting >= 0) {
    Confirm(m_settings[static_cast<std::size_t>(answered.setting)].key, ValueName(command, number));
  } else if (command == CmdSetControl) {
    Confirm(ControlGroup(number) == ControlGroup(ControlDtrOn) ? "dtr" : "rts",
            ValueName(command, number));
  }
  // Every answer took at least one round trip; the shortest is the way there and back.
  m_pacing.NoteRoundTrip(now - answered.asked);
  if (answered.marker >= 0) {
    m_pacing.Confirm(answered.marker, now);
  } else if (answered.setting >= 0) {
    m_settings[static_cast<std::size_t>(answered.setting)].answer = number;
  }
}

void TComPortControl::Confirm(const char* what, const QString& value) {
  if (Confirmed) Confirmed(QString::fromLatin1(what), value);
}

// Asks behind what was handed over how far the server has read.
void TComPortControl::Handed(Clock::time_point now) {
  const qint64 handed = m_pacing.Handed();
  if (handed <= m_lastQueryAt) return;
  if (m_queriesIgnored) {
    m_pacing.Confirm(handed, now);
    m_lastQueryAt = handed;
    return;
  }
  if (std::count_if(m_requests.begin(), m_requests.end(),
                    [](const TRequest& r) { return r.marker >= 0; }) < MaxQueriesInFlight) {
    // SET-BAUDRATE with 0 asks for the speed and changes nothing.
    Ask(CmdSetBaudrate, 0, 4, "a query", now, handed);
    m_lastQueryAt = handed;
  }
}

bool TComPortControl::ModemControlWaits() const {
  return m_lineStarted && std::any_of(m_requests.begin(), m_requests.end(), [](const TRequest& r) {
           return r.command == CmdSetControl && r.setting < 0;
         });
}

const TComPortControl::TRequest* TComPortControl::OldestQuery() const {
  if (m_queriesIgnored || m_pacing.Confirmed() != 0) return nullptr;
  const auto oldest = std::find_if(m_requests.begin(), m_requests.end(),
                                   [](const TRequest& r) { return r.marker >= 0; });
  return oldest != m_requests.end() ? &*oldest : nullptr;
}

std::optional<TComPortControl::Clock::time_point> TComPortControl::NextTick() const {
  std::optional<Clock::time_point> next;
  if (ModemControlWaits()) next = *m_lineStarted + ModemControlGrace;
  if (const TRequest* query = OldestQuery()) {
    const auto patienceEnds = query->asked + QueryPatience;
    next = next ? std::min(*next, patienceEnds) : patienceEnds;
  }
  return next;
}

void TComPortControl::Tick(Clock::time_point now) {
  // A server on a pseudo-terminal never acknowledges DTR; the line works without it.
  if (ModemControlWaits() && now >= *m_lineStarted + ModemControlGrace) {
    for (auto it = m_requests.begin(); it != m_requests.end();) {
      if (it->command != CmdSetControl || it->setting >= 0) {
        ++it;
        continue;
      }
      Diagnose(
          QStringLiteral("%1: the server did not acknowledge %2; the flash goes on without it.")
              .arg(m_name, QLatin1String(it->what)));
      it = m_requests.erase(it);
    }
  }
  // A server that ignores the queries: the line time counts from the hand-over.
  if (const TRequest* query = OldestQuery();
      query != nullptr && now >= query->asked + QueryPatience) {
    m_queriesIgnored = true;
    Diagnose(QStringLiteral("%1: the server answers no queries; what it sends is counted by the "
                            "line's time from the hand-over.")
                 .arg(m_name));
    m_pacing.Confirm(m_pacing.Handed(), now);
  }
}

void TComPortControl::Purge() {
  Send(CmdPurgeData, QByteArray(1, char(PurgeTransmit)));
  // Queries still on their way speak of bytes that were dropped.
  m_lastQueryAt = m_pacing.Handed();
}

QByteArray TComPortControl::TakeOutgoing() {
  return std::exchange(m_outgoing, QByteArray());
}
