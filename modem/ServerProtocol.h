#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "modem/LinePacing.h"

// What lies between a network serial server's socket and the pacing: for an rfc2217:// port
// the telnet codec and COM-port control (TComPortControl), for a tcp:// port nothing
// (TRawLine): the line's bytes pass as they are and the server tells nothing of its line.
// What the server tells of its line goes up to the pacing; what this layer has to send goes
// down through TakeOutgoing.
class TServerProtocol {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TServerProtocol(TLinePacing& pacing) : m_pacing(pacing) {}
  virtual ~TServerProtocol() = default;
  TServerProtocol(const TServerProtocol&) = delete;
  TServerProtocol& operator=(const TServerProtocol&) = delete;

  // Starts the line's opening at `baud`; what it sends waits in TakeOutgoing.
  virtual void Start(std::int32_t baud, Clock::time_point now) = 0;
  struct TSettle {
    enum class TState { Waiting, Ready, Refused };
    TState state = TState::Waiting;
    QString refusal;
    // While waiting: when the time alone decides, should the server say nothing more.
    Clock::time_point decidedBy;
  };
  // Whether the opening is complete by what the server has said up to `now`.
  virtual TSettle Settle(Clock::time_point now) = 0;
  // What the server said of itself by the time the opening completed (empty when it said
  // nothing); nothing where a server has no way to say it.
  virtual std::optional<QString> Signature() const = 0;

  // The line's bytes as they go to the socket.
  virtual QByteArray Encode(const QByteArray& data) = 0;
  // Bytes from the socket: the line's bytes are appended to `data`, the rest is acted on.
  virtual void Decode(const QByteArray& bytes, QByteArray& data, Clock::time_point now) = 0;
  // The pacing handed bytes to the socket: how far the server has read them is to be learnt.
  virtual void Handed(Clock::time_point now) = 0;
  // Lets go of what has waited too long for the server's answer.
  virtual void Tick(Clock::time_point now) = 0;
  // When Tick has something to look at next; nothing while nothing waits for an answer.
  virtual std::optional<Clock::time_point> NextTick() const = 0;
  // The server is to drop what it still holds to send.
  virtual void Purge() = 0;
  // What waits to go to the socket, taken once.
  virtual QByteArray TakeOutgoing() = 0;

  // Told each setting the server confirms ("baud", "115200"; "dtr", "on"), and what it says
  // it is ("signature"), as its answers come.
  std::function<void(const QString& what, const QString& value)> Confirmed;

 protected:
  TLinePacing& m_pacing;
};

// A server's raw mode: the line's bytes and nothing else; the line time counts from the
// hand-over to the socket.
class TRawLine final : public TServerProtocol {
 public:
  // `name` ("COM1 (tcp://rack7:4001)") is what standard error calls the line.
  TRawLine(TLinePacing& pacing, QString name);

  void Start(std::int32_t baud, Clock::time_point now) override;
  TSettle Settle(Clock::time_point) override { return {TSettle::TState::Ready, {}, {}}; }
  std::optional<QString> Signature() const override { return std::nullopt; }
  QByteArray Encode(const QByteArray& data) override { return data; }
  void Decode(const QByteArray& bytes, QByteArray& data, Clock::time_point) override {
    data.append(bytes);
  }
  void Handed(Clock::time_point now) override { m_pacing.Confirm(m_pacing.Handed(), now); }
  void Tick(Clock::time_point) override {}
  std::optional<Clock::time_point> NextTick() const override { return std::nullopt; }
  void Purge() override {}
  QByteArray TakeOutgoing() override { return {}; }

 private:
  QString m_name;
};
