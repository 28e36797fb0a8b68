/*
 * Speaks D-Bus to the system bus over a Unix socket, one method call at a time, each with a
 * deadline. Connect tries the addresses in order, authenticates and says Hello; Call then queues a
 * message, flushes it and reads until the answer with its serial comes. m_out and m_in outlive a
 * call that timed out, so the next one finishes a half-sent message and passes over a late answer.
 * All blocking is in Wait, which keeps the application's events running meanwhile. Fail decides
 * whether a failure also closes the socket.
 */
#include "services/SystemBus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "messages/Diagnostics.h"
#include "modem/SerialLink.h"

namespace {

using std::chrono::milliseconds;

constexpr char AddressVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr char DefaultAddress[] = "unix:path=/var/run/dbus/system_bus_socket";
constexpr char BusName[] = "org.freedesktop.DBus";
constexpr char BusPath[] = "/org/freedesktop/DBus";
// The authentication's answers are short lines; anything longer is no bus.
constexpr qsizetype MaxAuthLine = 512;
// A listening bus whose queue of connections is full takes a new one a moment later.
constexpr auto ConnectRetry = milliseconds(20);
// Room above the largest message in m_in, since the start of the next messages may already have
// arrived behind it.
constexpr qsizetype ReadChunk = 64 * 1024;

// One address of the bus: a Unix socket by path or by abstract name.
struct TSocketAddress {
  QByteArray Name;
  // An abstract name lives in the kernel, not in the file system, and is marked by a leading NUL
  // in the socket address.
  bool Abstract = false;
};

// Bus addresses escape bytes as "%20" for a space. The result stays raw bytes, as a socket's path
// need not be valid UTF-8.
QByteArray Unescape(const QByteArray& value) {
  return QByteArray::fromPercentEncoding(value);
}

// The Unix socket addresses of a bus address list ("unix:path=...,guid=...;..."), in order;
// `skipped` gets the others, which this program does not speak.
QList<TSocketAddress> SocketAddresses(const QByteArray& list, QStringList& skipped) {
  QList<TSocketAddress> found;
  // For example, "unix:path=/run/a,guid=12;tcp:host=b" gives one address, "/run/a", and puts
  // "tcp:host=b" in `skipped`.
  for (const QByteArray& entry : list.split(';')) {
    if (entry.isEmpty()) continue;
    const qsizetype colon = entry.indexOf(':');
    if (colon < 0 || entry.left(colon) != "unix") {
      skipped << QString::fromUtf8(entry);
      continue;
    }
    std::optional<TSocketAddress> address;
    // Keys other than path and abstract, such as guid, are passed over. Where several name a
    // socket, the last one counts.
    for (const QByteArray& pair : entry.mid(colon + 1).split(',')) {
      const qsizetype equals = pair.indexOf('=');
      if (equals < 0) continue;
      const QByteArray key = pair.left(equals);
      if (key == "path" || key == "abstract")
        address = TSocketAddress{Unescape(pair.mid(equals + 1)), key == "abstract"};
    }
    if (address && !address->Name.isEmpty()) {
      found << *address;
    } else {
      skipped << QString::fromUtf8(entry);
    }
  }
  return found;
}

}  // namespace

TSystemBus::TSystemBus() {
  const QByteArray given = qgetenv(AddressVariable);
  m_address = QString::fromUtf8(given.isEmpty() ? QByteArray(DefaultAddress) : given);
}

TSystemBus::~TSystemBus() {
  Close();
}

// The buffers go with the socket: bytes left from the old connection would garble the start of the
// next one. m_serial keeps counting. Calling this on a closed bus does no harm.
void TSystemBus::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_greeted = false;
  m_in.clear();
  m_out.clear();
}

// After TimeUp or Stopping the socket and both buffers stay as they are, and the next Call carries
// on from them.
TSystemBus::TReply TSystemBus::Fail(TOutcome outcome, const QString& why) {
  // A connection that broke the protocol or went away is of no further use; one that only
  // kept silent may still answer later, and its late answers are passed over by their serial.
  if (outcome == TOutcome::BadPeer || outcome == TOutcome::NoBus) Close();
  TReply reply;
  reply.Outcome = outcome;
  reply.Why = why;
  return reply;
}

TSystemBus::TReply TSystemBus::Connect(milliseconds bound) {
  // One deadline covers all addresses and the greeting: of a bound of 3000 ms, an address that
  // took 1000 leaves 2000 for the rest.
  const TClock::time_point deadline = TClock::now() + bound;
  if (Connected()) return {TOutcome::Reply, {}, {}};
  // A connection whose greeting was cut short may still be open here. It is dropped, because a
  // half-done authentication cannot be taken up again.
  Close();
  QStringList skipped;
  const QList<TSocketAddress> addresses = SocketAddresses(m_address.toUtf8(), skipped);
  if (addresses.isEmpty())
    return Fail(TOutcome::NoBus,
                QStringLiteral("no Unix socket in the bus address %1").arg(m_address));
  TReply last;
  for (const TSocketAddress& address : addresses) {
    last = ConnectTo(address.Name, address.Abstract, deadline);
    // Only NoBus leads to the next address. Once a socket has connected, the result of Greet is
    // final.
    if (last.Outcome == TOutcome::NoBus) continue;
    if (last.Outcome != TOutcome::Reply) return last;
    return Greet(deadline);
  }
  return last;
}

TSystemBus::TReply TSystemBus::ConnectTo(const QByteArray& name, bool abstract,
                                         TClock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path ends with a NUL; an abstract name starts with one.
  if (std::size_t(name.size()) + 1 > sizeof address.sun_path)
    return Fail(TOutcome::NoBus,
                QStringLiteral("the socket name %1 is too long").arg(QString::fromUtf8(name)));
  std::memcpy(address.sun_path + (abstract ? 1 : 0), name.constData(), std::size_t(name.size()));
  // The length must be exact, because every byte within it belongs to an abstract name, trailing
  // zeros included. A name of 10 bytes gives the offset of sun_path plus 11.
  const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(name.size()) + 1);
  // Each round makes a fresh socket. Only a full queue (EAGAIN) leads to another round; every
  // other result returns.
  for (;;) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return Fail(TOutcome::NoBus, SystemReason(errno));
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
      return {TOutcome::Reply, {}, {}};
    const int error = errno;
    if (error == EINPROGRESS) {
      // The socket turns writable when the attempt has ended, well or badly; SO_ERROR then tells
      // which.
      const TWake wake = Wait(true, deadline);
      if (wake == TWake::Stopping) return Fail(TOutcome::Stopping, QStringLiteral("stopping"));
      if (wake == TWake::TimeUp)
        return Fail(TOutcome::TimeUp, QStringLiteral("the bus took no connection"));
      int result = 0;
      socklen_t size = sizeof result;
      if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) result = errno;
      if (result == 0) return {TOutcome::Reply, {}, {}};
      return Fail(TOutcome::NoBus, SystemReason(result));
    }
    // Leaves m_fd at -1, so the Wait below watches no socket and is a plain pause of at most
    // ConnectRetry.
    Close();
    if (error != EAGAIN) return Fail(TOutcome::NoBus, SystemReason(error));
    // The bus's queue of connections is full: it is there, but takes none now.
    const TWake wake = Wait(false, std::min(deadline, TClock::now() + ConnectRetry));
    if (wake == TWake::Stopping) return Fail(TOutcome::Stopping, QStringLiteral("stopping"));
    // A TimeUp from that Wait only means the pause is over, so the caller's own deadline is
    // checked here.
    if (TClock::now() >= deadline)
      return Fail(TOutcome::TimeUp, QStringLiteral("the bus took no connection"));
  }
}

// The protocol wants a single NUL byte before the first command. The user id goes as the hex of
// its decimal digits: 1000 is sent as 31303030.
TSystemBus::TReply TSystemBus::Greet(TClock::time_point deadline) {
  // The bus knows the program by the credentials of its socket; the name sent is its user id.
  m_out = QByteArray(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(::geteuid()).toHex() + "\r\n";
  if (TReply sent = Flush(deadline); sent.Outcome != TOutcome::Reply) return sent;
  QByteArray line;
  if (TReply read = ReadLine(line, deadline); read.Outcome != TOutcome::Reply) return read;
  if (!line.startsWith("OK "))
    return Fail(TOutcome::BadPeer, QStringLiteral("the bus did not accept the program (\"%1\")")
                                       .arg(QString::fromLatin1(line.left(80))));
  // The bus does not answer BEGIN, so nothing is awaited here: the line stays in m_out and goes
  // out ahead of the Hello message.
  m_out += "BEGIN\r\n";
  // Set early because Call refuses to work on a bus that is not connected; it is taken back below
  // if Hello fails.
  m_greeted = true;
  // Hello has to be the first call on a connection: the bus gives the program its unique name in
  // the answer, a single string.
  TReply hello = Call(QLatin1String(BusName), QLatin1String(BusPath), QLatin1String(BusName),
                      QStringLiteral("Hello"), {}, {},
                      std::chrono::duration_cast<milliseconds>(deadline - TClock::now()));
  if (hello.Outcome == TOutcome::Reply && hello.Message.Signature != "s")
    return Fail(TOutcome::BadPeer, QStringLiteral("the bus's greeting has the type \"%1\"")
                                       .arg(QString::fromLatin1(hello.Message.Signature)));
  // After a timeout or a stop the socket stays open but ungreeted, so the next Connect starts
  // over.
  if (hello.Outcome != TOutcome::Reply) m_greeted = false;
  if (hello.Outcome == TOutcome::Error) Close();
  return hello;
}

TSystemBus::TReply TSystemBus::Call(const QString& destination, const QString& path,
                                    const QString& interface, const QString& member,
                                    const QByteArray& signature,
                                    const QList<BusWire::TValue>& arguments, milliseconds bound) {
  const TClock::time_point deadline = TClock::now() + bound;
  if (!Connected()) return Fail(TOutcome::BadPeer, QStringLiteral("not connected"));
  // Serial 0 is not allowed in D-Bus, so after 4294967295 the count goes on with 1.
  if (++m_serial == 0) ++m_serial;
  const std::uint32_t serial = m_serial;
  // Appended, not assigned: the rest of an earlier message that timed out half-sent must go first,
  // or the bus would lose its place in the stream.
  m_out += BusWire::MethodCall(serial, destination, path, interface, member, signature, arguments);
  if (TReply sent = Flush(deadline); sent.Outcome != TOutcome::Reply) return sent;
  return ReadReply(serial, deadline);
}

TSystemBus::TReply TSystemBus::Flush(TClock::time_point deadline) {
  while (!m_out.isEmpty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here; without it SIGPIPE
    // would end the program.
    const ssize_t sent =
        ::send(m_fd, m_out.constData(), std::size_t(m_out.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      // Only what the kernel took is removed, so a timeout leaves exactly the unsent rest in
      // m_out.
      m_out.remove(0, sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return Fail(TOutcome::BadPeer,
                  QStringLiteral("the connection failed: ") + SystemReason(errno));
    const TWake wake = Wait(true, deadline);
    if (wake == TWake::Stopping) return Fail(TOutcome::Stopping, QStringLiteral("stopping"));
    if (wake == TWake::TimeUp)
      return Fail(TOutcome::TimeUp, QStringLiteral("the bus took nothing that was sent"));
  }
  return {TOutcome::Reply, {}, {}};
}

// Empties the socket into m_in until it would block. True means the connection still stands; false
// comes with the reason in `why`, and the callers then close it.
bool TSystemBus::Receive(QString& why) {
  for (;;) {
    char chunk[4096];
    const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      m_in.append(chunk, got);
      // Bounds the memory a misbehaving peer can make the program use.
      if (m_in.size() > BusWire::MaxMessage + ReadChunk) {
        why = QStringLiteral("the bus sent more than any answer holds");
        return false;
      }
      continue;
    }
    if (got == 0) {
      why = QStringLiteral("the bus closed the connection");
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    why = QStringLiteral("the connection failed: ") + SystemReason(errno);
    return false;
  }
}

TSystemBus::TReply TSystemBus::ReadLine(QByteArray& line, TClock::time_point deadline) {
  for (;;) {
    // The buffer is searched before waiting, as the line may have come in with earlier bytes. What
    // follows it stays in m_in for the next read.
    const qsizetype end = m_in.indexOf("\r\n");
    if (end >= 0) {
      line = m_in.left(end);
      m_in.remove(0, end + 2);
      return {TOutcome::Reply, {}, {}};
    }
    if (m_in.size() > MaxAuthLine)
      return Fail(TOutcome::BadPeer, QStringLiteral("the bus's answer is no line of its protocol"));
    const TWake wake = Wait(false, deadline);
    if (wake == TWake::Stopping) return Fail(TOutcome::Stopping, QStringLiteral("stopping"));
    if (wake == TWake::TimeUp)
      return Fail(TOutcome::TimeUp, QStringLiteral("the bus did not answer"));
    QString why;
    if (!Receive(why)) return Fail(TOutcome::BadPeer, why);
  }
}

TSystemBus::TReply TSystemBus::ReadReply(std::uint32_t serial, TClock::time_point deadline) {
  for (;;) {
    QString why;
    const std::int64_t length = BusWire::MessageLength(m_in, why);
    if (length < 0) return Fail(TOutcome::BadPeer, QStringLiteral("the bus sent ") + why);
    // A length of 0 is handled like a message only partly here: the loop waits for more bytes and
    // asks again.
    if (length > 0 && m_in.size() >= length) {
      const QByteArray bytes = m_in.left(qsizetype(length));
      m_in.remove(0, qsizetype(length));
      std::optional<BusWire::TMessage> message = BusWire::ParseMessage(bytes, why);
      if (!message)
        return Fail(TOutcome::BadPeer, QStringLiteral("the bus sent a broken message: ") + why);
      const bool answer = message->Type == BusWire::TMessageType::MethodReturn ||
                          message->Type == BusWire::TMessageType::Error;
      // Signals, and answers to earlier calls that had timed out, are dropped. The loop goes
      // straight on with what m_in still holds, without waiting.
      if (!answer || message->ReplySerial != serial) continue;
      TReply reply;
      reply.Message = std::move(*message);
      if (reply.Message.Type == BusWire::TMessageType::Error) {
        reply.Outcome = TOutcome::Error;
        reply.Why = reply.Message.ErrorName;
        // By D-Bus custom the first string of an error's body is its readable text, so `Why`
        // becomes the error's name, a colon and that text.
        if (!reply.Message.Body.isEmpty() && reply.Message.Body.front().Type() == 's')
          reply.Why += QStringLiteral(": ") + reply.Message.Body.front().Text;
      } else {
        reply.Outcome = TOutcome::Reply;
      }
      return reply;
    }
    const TWake wake = Wait(false, deadline);
    if (wake == TWake::Stopping) return Fail(TOutcome::Stopping, QStringLiteral("stopping"));
    if (wake == TWake::TimeUp) return Fail(TOutcome::TimeUp, QStringLiteral("no answer"));
    if (!Receive(why)) return Fail(TOutcome::BadPeer, why);
  }
}

// Blocks until the socket is ready, the deadline passes or the program is stopping. With an
// application object it handles events meanwhile, so other code of the program can run in the
// middle of a Call.
TSystemBus::TWake TSystemBus::Wait(bool forWriting, TClock::time_point deadline) const {
  if (SerialLink::Terminating()) return TWake::Stopping;
  // Rounded up, so that 0.3 ms left becomes a wait of 1 ms and is not taken for time up.
  const auto left = std::chrono::ceil<milliseconds>(deadline - TClock::now());
  if (left.count() <= 0) return TWake::TimeUp;
  if (QCoreApplication::instance() == nullptr) {
    // No event loop to keep alive: the socket itself is waited for.
    pollfd wanted{m_fd, short(forWriting ? POLLOUT : POLLIN), 0};
    // Without a socket poll watches nothing and simply sleeps for the time given.
    const int ready = ::poll(&wanted, m_fd >= 0 ? 1 : 0, int(left.count()));
    return ready > 0 ? TWake::Ready : TWake::TimeUp;
  }
  bool ready = false;
  bool timeUp = false;
  std::optional<QSocketNotifier> notifier;
  // During the pause between connection attempts there is no socket, and only the timer or a stop
  // ends the wait.
  if (m_fd >= 0) {
    notifier.emplace(qintptr(m_fd), forWriting ? QSocketNotifier::Write : QSocketNotifier::Read);
    QObject::connect(&*notifier, &QSocketNotifier::activated, [&] {
      ready = true;
      // The socket stays ready until somebody reads or writes it, so an enabled notifier would
      // keep firing.
      notifier->setEnabled(false);
    });
  }
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] { timeUp = true; });
  // The timer also guarantees an event, without which processEvents could block past the deadline
  // on a quiet bus.
  timer.start(left);
  // Each event handled returns here: a stop that one of them brought ends the wait.
  while (!ready && !timeUp && !SerialLink::Terminating())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  // Checked again after the loop, so that a stop wins even when the socket became ready in the
  // same turn.
  if (SerialLink::Terminating()) return TWake::Stopping;
  return ready ? TWake::Ready : TWake::TimeUp;
}
