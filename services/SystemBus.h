#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <cstdint>

#include "services/BusWire.h"

// The program's own connection to the system bus: made, authenticated and greeted, and every
// call answered, each within a bound given by the caller. While it waits the event loop runs
// (the window stays alive), and a stop of the program (a stop signal, the window closing)
// ends the wait at once. A bus that accepts and never answers, or answers with something that
// is no message, costs the bound and no more. Closing the connection also ends every request
// the program made on it (ModemManager lets a device go when its inhibitor leaves the bus).
class TSystemBus {
 public:
  // The bus at DBUS_SYSTEM_BUS_ADDRESS, else at the system's well-known socket.
  TSystemBus();
  ~TSystemBus();
  TSystemBus(const TSystemBus&) = delete;
  TSystemBus& operator=(const TSystemBus&) = delete;

  enum class TOutcome {
    Reply,     // the call's answer is in Message
    Error,     // the callee answered with an error (Message.ErrorName, its text in Why)
    NoBus,     // no bus at the address: nothing listens there
    TimeUp,    // no answer within the bound
    Stopping,  // the program is ending
    BadPeer,   // the bus broke the protocol, or closed the connection
  };

  struct TReply {
    TOutcome Outcome = TOutcome::BadPeer;
    BusWire::TMessage Message;
    QString Why;
  };

  // Connects and greets the bus within `bound`. Reply on success; otherwise why not.
  TReply Connect(std::chrono::milliseconds bound);
  bool Connected() const { return m_fd >= 0 && m_greeted; }
  // The address the connection was made to (or was tried at), for what the program says.
  QString Address() const { return m_address; }

  // One method call and its answer, within `bound`; other messages meanwhile are passed over.
  TReply Call(const QString& destination, const QString& path, const QString& interface,
              const QString& member, const QByteArray& signature,
              const QList<BusWire::TValue>& arguments, std::chrono::milliseconds bound);

  void Close();

 private:
  using TClock = std::chrono::steady_clock;
  enum class TWake { Ready, TimeUp, Stopping };

  TReply ConnectTo(const QByteArray& name, bool abstract, TClock::time_point deadline);
  TReply Greet(TClock::time_point deadline);
  // Sends what is queued; Reply when all of it went.
  TReply Flush(TClock::time_point deadline);
  // Reads until the authentication's answer line is complete.
  TReply ReadLine(QByteArray& line, TClock::time_point deadline);
  // Reads until the answer to the call `serial` has come.
  TReply ReadReply(std::uint32_t serial, TClock::time_point deadline);
  // Reads what the socket holds now: false (with `why`) when the peer closed or failed.
  bool Receive(QString& why);
  TWake Wait(bool forWriting, TClock::time_point deadline) const;
  TReply Fail(TOutcome outcome, const QString& why);

  QString m_address;
  int m_fd = -1;
  bool m_greeted = false;
  std::uint32_t m_serial = 0;
  QByteArray m_in;
  QByteArray m_out;
};
