#pragma once

#include <QByteArray>
#include <QList>
#include <array>
#include <functional>
#include <initializer_list>

// Telnet (RFC 854) as a network serial server speaks it: the line's bytes with 0xFF doubled,
// commands, option negotiation and subnegotiations. It knows nothing of sockets: it is given
// what came from the server and returns the line's bytes and the server's subnegotiations,
// and what it owes the server in return waits in the replies.
//
// Options are negotiated as RFC 1143's Q method does, so that no option is answered twice for
// one state, and an option this side does not want is refused once: a server that offers it
// again and again hears nothing more, and what waits to be sent to it stays bounded.
class TTelnetCodec {
 public:
  enum : quint8 {
    Se = 240,
    Sb = 250,
    Will = 251,
    Wont = 252,
    Do = 253,
    Dont = 254,
    Iac = 255,
  };
  // A subnegotiation's body (the option and what follows it) beyond this is cut off.
  static constexpr qsizetype MaxSubnegotiation = 512;

  // `local`: the options this side enables (it says WILL); `remote`: those it asks the server
  // to enable (DO). Every other option stays disabled on both sides.
  TTelnetCodec(std::initializer_list<quint8> local, std::initializer_list<quint8> remote);

  // The requests that open the negotiation, each wanted option asked once.
  QByteArray Start();

  // The line's bytes as they go to the server: 0xFF doubled.
  static QByteArray Escape(const QByteArray& data);
  // IAC SB, `body` escaped, IAC SE.
  static QByteArray Subnegotiation(const QByteArray& body);

  // Takes bytes from the server (a command may be split across calls): the line's bytes are
  // appended to `data`, each whole subnegotiation's body goes to `onSubnegotiation`, and the
  // negotiation's answers are appended to the replies.
  void Decode(const QByteArray& bytes, QByteArray& data,
              const std::function<void(const QByteArray&)>& onSubnegotiation);
  // What the negotiation owes the server, taken once.
  QByteArray TakeReplies();

 private:
  // One side of an option, as RFC 1143 counts it. This side never asks to disable an option
  // it wanted, so the states that wait for a disabling are not needed.
  enum class TState : quint8 { No, Yes, WantYes };
  struct TSide {
    std::array<TState, 256> state{};
    std::array<bool, 256> wanted{};
    std::array<bool, 256> refused{};
  };
  // The server said `enable` (WILL/DO) or not (WONT/DONT) of `side`; `yes`/`no` are the
  // verbs that answer it.
  void Negotiate(TSide& side, quint8 option, bool enable, quint8 yes, quint8 no);
  void Reply(quint8 verb, quint8 option);

  enum class TParse { Data, Iac, Verb, Sub, SubIac };
  TParse m_parse = TParse::Data;
  quint8 m_verb = 0;
  QByteArray m_sub;
  TSide m_local;
  TSide m_remote;
  QByteArray m_replies;
};
