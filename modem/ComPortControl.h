#pragma once

#include <array>
#include <deque>

#include "modem/ServerProtocol.h"
#include "modem/TelnetCodec.h"

// The telnet COM port option (RFC 2217) over the telnet codec: the line's settings, each
// confirmed by the server's answer, its signature, DTR and RTS, and what the server tells of
// its line: flow control holding the line back and letting it go, its transmitter empty, and
// how far it has read the line's bytes, learnt from its answers to queries sent behind the
// data (it answers them only once it has read the data before them).
class TComPortControl final : public TServerProtocol {
 public:
  // `name` ("COM1 (rfc2217://rack7:4001)") is what standard error calls the line.
  TComPortControl(TLinePacing& pacing, QString name);

  void Start(std::int32_t baud, Clock::time_point now) override;
  TSettle Settle(Clock::time_point now) override;
  std::optional<QString> Signature() const override { return m_signature.value_or(QString()); }
  QByteArray Encode(const QByteArray& data) override;
  void Decode(const QByteArray& bytes, QByteArray& data, Clock::time_point now) override;
  void Handed(Clock::time_point now) override;
  void Tick(Clock::time_point now) override;
  std::optional<Clock::time_point> NextTick() const override;
  void Purge() override;
  QByteArray TakeOutgoing() override;

  // Eight-bit data both ways, no go-ahead, and the COM port option.
  enum : quint8 { OptBinary = 0, OptSuppressGoAhead = 3, OptComPort = 44 };

 private:
  // One request still waiting for its answer.
  struct TRequest {
    quint8 command = 0;
    quint32 value = 0;
    qint64 marker = -1;  // a query behind data: the bytes handed over before it
    int setting = -1;    // the line setting it asks for
    const char* what = "";
    Clock::time_point asked;
  };
  struct TSetting {
    quint8 command = 0;
    int valueBytes = 1;
    const char* what = "";
    const char* key = "";  // as a confirmation names it
    quint32 value = 0;
    std::optional<quint32> answer;
  };

  void Send(quint8 command, const QByteArray& value);
  void Ask(quint8 command, quint32 value, int valueBytes, const char* what, Clock::time_point now,
           qint64 marker = -1, int setting = -1);
  void OnSubnegotiation(const QByteArray& body, Clock::time_point now);
  void OnAnswer(quint8 command, const QByteArray& value, Clock::time_point now);
  void Confirm(const char* what, const QString& value);
  void LineStarts(Clock::time_point now);
  bool ModemControlWaits() const;
  const TRequest* OldestQuery() const;

  QString m_name;
  TTelnetCodec m_codec;
  QByteArray m_outgoing;
  std::deque<TRequest> m_requests;
  std::array<TSetting, 5> m_settings{};
  Clock::time_point m_settingsBy;
  std::optional<QString> m_refusal;
  // When the settings were confirmed and the line started; the signature is waited for a
  // little longer, then the opening completes without it.
  std::optional<Clock::time_point> m_lineStarted;
  bool m_ready = false;
  std::optional<QString> m_signature;
  qint64 m_lastQueryAt = 0;
  bool m_queriesIgnored = false;
};
