#pragma once

#include <systemd/sd-bus.h>

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QSocketNotifier;
class QTimer;
class QTimerEvent;

struct TBusMessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
// A message of the bus, held as long as it is read or built.
using TBusMessage = std::unique_ptr<sd_bus_message, TBusMessageUnref>;

// A method of a service on the bus.
struct TBusMethod {
  const char* Destination;
  const char* Path;
  const char* Interface;
  const char* Member;
};

// How long a bus may take to take the connection and greet the program, or to answer what it
// answers itself (whether a name has an owner); a service's own answers have their own bounds.
inline constexpr auto BusAnswerBound = std::chrono::milliseconds(2000);

// The program's connection to a bus (libsystemd's sd-bus), run by Qt's event loop: its socket
// watched, its own timers on a Qt timer. Every call is made asynchronously with a bound of its
// own; one waited for keeps the event loop running (the window alive), and Abort() ends it at
// once. A bus that accepts and never answers, or answers with something that is no message,
// costs the bound and no more. Closing the connection also ends every request the program made
// on it (ModemManager lets a device go when its inhibitor leaves the bus).
class TBusConnection : public QObject {
  Q_OBJECT

 public:
  enum class TBus {
    System,   // DBUS_SYSTEM_BUS_ADDRESS, else the system's well-known socket
    Session,  // DBUS_SESSION_BUS_ADDRESS, else the bus in the user's runtime directory
  };

  enum class TOutcome {
    Reply,     // the answer is in Message
    Error,     // the callee answered with an error (its name and text in Why)
    NoBus,     // no bus at the address: nothing listens there
    TimeUp,    // no answer within the bound
    Stopping,  // Abort() ended the wait
    BadPeer,   // the bus broke the protocol, or closed the connection
  };

  struct TReply {
    TOutcome Outcome = TOutcome::BadPeer;
    TBusMessage Message;
    QString Why;
  };
  using TDone = std::function<void(TReply reply)>;

  explicit TBusConnection(TBus bus);
  ~TBusConnection() override;
  TBusConnection(const TBusConnection&) = delete;
  TBusConnection& operator=(const TBusConnection&) = delete;

  // Connects, and calls `done` once the bus has greeted the program (Reply) or could not
  // within `bound`; at once when nothing listens at the address.
  void Start(std::chrono::milliseconds bound, TDone done);
  // The same, waited for.
  TReply Connect(std::chrono::milliseconds bound);
  bool Connected() const;
  // The address connected to (or tried), for what the program says.
  QString Address() const;

  // A method call or a signal to append the arguments to (sd_bus_message_append); empty
  // without a connection.
  TBusMessage NewCall(const TBusMethod& method) const;
  TBusMessage NewSignal(const char* path, const char* interface, const char* member) const;
  // The same with the values `values` of the type `signature`, given as
  // sd_bus_message_append takes them; empty when they do not fit it.
  template <typename... TValues>
  TBusMessage NewCall(const TBusMethod& method, const char* signature, TValues... values) const {
    return Appended(NewCall(method), signature, values...);
  }
  template <typename... TValues>
  TBusMessage NewSignal(const char* path, const char* interface, const char* member,
                        const char* signature, TValues... values) const {
    return Appended(NewSignal(path, interface, member), signature, values...);
  }

  // The call's answer, or why none came, to `done` (never from inside the call itself).
  void CallAsync(TBusMessage call, std::chrono::milliseconds bound, TDone done);
  // The same, waited for. After Abort() the call is still sent, but not waited for.
  TReply Call(TBusMessage call, std::chrono::milliseconds bound);
  // Sends without asking for an answer; false when it could not be sent.
  bool Send(TBusMessage message);

  // Why `reply` (of a call bounded by `bound`) came to nothing, for a line that says so.
  static QString Failure(const TReply& reply, std::chrono::milliseconds bound);

  // Ends what waits for the bus at once (Stopping), and every later wait before it starts.
  void Abort();
  bool Aborted() const { return m_aborted; }
  // Ends the connection; what waited for it ends with BadPeer.
  void Close();

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  struct TPending;

  template <typename... TValues>
  static TBusMessage Appended(TBusMessage message, const char* signature, TValues... values) {
    if (message && sd_bus_message_append(message.get(), signature, values...) < 0) message.reset();
    return message;
  }

  void Open();
  std::uint64_t Track(TDone done, std::chrono::milliseconds bound);
  void End(std::uint64_t id, TReply reply);
  void Close(TOutcome outcome, const QString& why);
  void Process();
  void Broken(int error);
  void Watch();
  void WaitFor(const std::function<bool()>& done);
  static int OnAnswer(sd_bus_message* message, void* pending, sd_bus_error* error);

  TBus m_kind;
  sd_bus* m_bus = nullptr;
  QString m_address;
  bool m_aborted = false;
  // The calls in flight by number, the connection's start among them while it greets.
  std::map<std::uint64_t, std::unique_ptr<TPending>> m_pending;
  std::uint64_t m_nextId = 1;
  std::optional<std::uint64_t> m_greeting;
  QSocketNotifier* m_readable = nullptr;
  QSocketNotifier* m_writable = nullptr;
  QTimer* m_libraryTimer = nullptr;
  QTimer* m_retry = nullptr;
};
