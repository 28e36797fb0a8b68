#include "services/BusConnection.h"

#include <poll.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QTimerEvent>
#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include "messages/Diagnostics.h"

namespace {

using std::chrono::milliseconds;

// A listening bus whose queue of connections is full takes a new one a moment later.
constexpr auto ConnectRetry = milliseconds(20);
// The library keeps no clock of its own for a call: its bound is the program's.
constexpr std::uint64_t NoLibraryTimeout = UINT64_MAX;

std::uint64_t MonotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::uint64_t(now.tv_sec) * 1'000'000u + std::uint64_t(now.tv_nsec) / 1'000u;
}

TBusConnection::TReply Outcome(TBusConnection::TOutcome outcome, const QString& why) {
  return {outcome, {}, why};
}

TBusConnection::TReply FromAnswer(TBusMessage answer) {
  if (sd_bus_message_is_method_error(answer.get(), nullptr) > 0) {
    const sd_bus_error* error = sd_bus_message_get_error(answer.get());
    QString why = QString::fromUtf8(error->name);
    if (error->message != nullptr) why += QStringLiteral(": ") + QString::fromUtf8(error->message);
    return {TBusConnection::TOutcome::Error, std::move(answer), why};
  }
  return {TBusConnection::TOutcome::Reply, std::move(answer), {}};
}

}  // namespace

// One call in flight: who is told, the timer of its bound, the library's slot for its answer,
// and the answer once it came (handed on after the library's processing has returned).
struct TBusConnection::TPending {
  TDone Done;
  int Timer = 0;
  sd_bus_slot* Slot = nullptr;
  TBusMessage Answer;
  // What the call ends with when its timer runs out, where not silence.
  std::optional<TReply> Early;

  ~TPending() { sd_bus_slot_unref(Slot); }
};

TBusConnection::TBusConnection(TBus bus)
    : m_kind(bus),
      m_address(qEnvironmentVariable(bus == TBus::System ? "DBUS_SYSTEM_BUS_ADDRESS"
                                                         : "DBUS_SESSION_BUS_ADDRESS")),
      m_libraryTimer(new QTimer(this)),
      m_retry(new QTimer(this)) {
  m_libraryTimer->setSingleShot(true);
  m_libraryTimer->setTimerType(Qt::PreciseTimer);
  connect(m_libraryTimer, &QTimer::timeout, this, [this] { Process(); });
  m_retry->setSingleShot(true);
  connect(m_retry, &QTimer::timeout, this, [this] { Open(); });
}

TBusConnection::~TBusConnection() {
  // Nobody is told any more: those who waited go with the connection.
  m_pending.clear();
  Close();
}

QString TBusConnection::Address() const {
  return m_address.isEmpty() ? QStringLiteral("the default address") : m_address;
}

bool TBusConnection::Connected() const {
  return m_bus != nullptr && !m_greeting;
}

void TBusConnection::Start(milliseconds bound, TDone done) {
  if (m_aborted) return done(Outcome(TOutcome::Stopping, QStringLiteral("stopping")));
  if (Connected()) return done(Outcome(TOutcome::Reply, {}));
  // A connection that never greeted is of no further use.
  Close();
  m_greeting = Track(
      [this, done = std::move(done)](TReply reply) {
        m_greeting.reset();
        m_retry->stop();
        // What waited for the connection ends as its start did.
        if (reply.Outcome != TOutcome::Reply) Close(reply.Outcome, reply.Why);
        done(std::move(reply));
      },
      bound);
  Open();
}

TBusConnection::TReply TBusConnection::Connect(milliseconds bound) {
  std::optional<TReply> greeted;
  Start(bound, [&greeted](TReply reply) { greeted = std::move(reply); });
  WaitFor([&greeted] { return greeted.has_value(); });
  return std::move(*greeted);
}

void TBusConnection::Open() {
  if (!m_greeting) return;
  // The library connects without blocking; the authentication and the greeting follow as the
  // socket is ready, in Process().
  sd_bus* bus = nullptr;
  const int opened = m_kind == TBus::System ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
  if (opened == -EAGAIN) {
    // The bus's queue of connections is full: it is there, but takes none now.
    m_retry->start(ConnectRetry);
    return;
  }
  if (opened < 0) return End(*m_greeting, Outcome(TOutcome::NoBus, SystemReason(-opened)));
  m_bus = bus;
  const char* address = nullptr;
  if (sd_bus_get_address(m_bus, &address) >= 0 && address != nullptr)
    m_address = QString::fromUtf8(address);
  Process();
}

TBusMessage TBusConnection::NewCall(const TBusMethod& method) const {
  sd_bus_message* call = nullptr;
  if (m_bus == nullptr ||
      sd_bus_message_new_method_call(m_bus, &call, method.Destination, method.Path,
                                     method.Interface, method.Member) < 0)
    return {};
  return TBusMessage(call);
}

TBusMessage TBusConnection::NewSignal(const char* path, const char* interface,
                                      const char* member) const {
  sd_bus_message* signal = nullptr;
  if (m_bus == nullptr || sd_bus_message_new_signal(m_bus, &signal, path, interface, member) < 0)
    return {};
  return TBusMessage(signal);
}

std::uint64_t TBusConnection::Track(TDone done, milliseconds bound) {
  auto pending = std::make_unique<TPending>();
  pending->Done = std::move(done);
  pending->Timer = startTimer(bound, Qt::PreciseTimer);
  const std::uint64_t id = m_nextId++;
  m_pending.emplace(id, std::move(pending));
  return id;
}

void TBusConnection::CallAsync(TBusMessage call, milliseconds bound, TDone done) {
  const std::uint64_t id = Track(std::move(done), bound);
  TPending& pending = *m_pending.at(id);
  const auto endSoon = [this, &pending](TOutcome outcome, const QString& why) {
    pending.Early = Outcome(outcome, why);
    if (pending.Timer != 0) killTimer(pending.Timer);
    pending.Timer = startTimer(0);
  };
  if (m_aborted) {
    // Ending: the request goes out all the same, and the connection's end settles it.
    Send(std::move(call));
    return endSoon(TOutcome::Stopping, QStringLiteral("stopping"));
  }
  if (m_bus == nullptr) return endSoon(TOutcome::BadPeer, QStringLiteral("not connected"));
  if (!call) return endSoon(TOutcome::BadPeer, QStringLiteral("the call could not be made"));
  const int sent =
      sd_bus_call_async(m_bus, &pending.Slot, call.get(), &OnAnswer, &pending, NoLibraryTimeout);
  if (sent < 0)
    return endSoon(TOutcome::BadPeer,
                   QStringLiteral("the call could not be sent: ") + SystemReason(-sent));
  Watch();
}

TBusConnection::TReply TBusConnection::Call(TBusMessage call, milliseconds bound) {
  if (m_aborted) {
    Send(std::move(call));
    return Outcome(TOutcome::Stopping, QStringLiteral("stopping"));
  }
  std::optional<TReply> answer;
  CallAsync(std::move(call), bound, [&answer](TReply reply) { answer = std::move(reply); });
  WaitFor([&answer] { return answer.has_value(); });
  return std::move(*answer);
}

bool TBusConnection::Send(TBusMessage message) {
  if (m_bus == nullptr || !message) return false;
  const int sent = sd_bus_send(m_bus, message.get(), nullptr);
  Watch();
  return sent >= 0;
}

QString TBusConnection::Failure(const TReply& reply, milliseconds bound) {
  switch (reply.Outcome) {
    case TOutcome::TimeUp:
      return QStringLiteral("no answer within %1 s")
          .arg(QString::number(double(bound.count()) / 1000.0, 'f', 1));
    case TOutcome::NoBus:
      return QStringLiteral("no bus: ") + reply.Why;
    default:
      return reply.Why;
  }
}

void TBusConnection::Abort() {
  m_aborted = true;
  const auto stopping = [] { return Outcome(TOutcome::Stopping, QStringLiteral("stopping")); };
  std::vector<std::uint64_t> waiting;
  for (const auto& [id, pending] : m_pending) {
    if (id != m_greeting) waiting.push_back(id);
  }
  for (const std::uint64_t id : waiting) End(id, stopping());
  // A connection stopped before it greeted is closed with it.
  if (m_greeting) End(*m_greeting, stopping());
}

void TBusConnection::Close() {
  Close(TOutcome::BadPeer, QStringLiteral("the connection was closed"));
}

void TBusConnection::Close(TOutcome outcome, const QString& why) {
  // The notifiers may be the senders of what runs now: they go once it has returned.
  for (QSocketNotifier* notifier :
       {std::exchange(m_readable, nullptr), std::exchange(m_writable, nullptr)}) {
    if (notifier == nullptr) continue;
    notifier->setEnabled(false);
    notifier->deleteLater();
  }
  m_libraryTimer->stop();
  // Not flushed: what could not be written at once waits for nobody, least of all a bus that
  // takes nothing.
  if (sd_bus* bus = std::exchange(m_bus, nullptr)) sd_bus_close_unref(bus);
  std::vector<std::uint64_t> waiting;
  for (const auto& [id, pending] : m_pending) waiting.push_back(id);
  for (const std::uint64_t id : waiting) End(id, Outcome(outcome, why));
}

void TBusConnection::End(std::uint64_t id, TReply reply) {
  const auto found = m_pending.find(id);
  if (found == m_pending.end()) return;
  std::unique_ptr<TPending> pending = std::move(found->second);
  m_pending.erase(found);
  if (pending->Timer != 0) killTimer(pending->Timer);
  TDone done = std::move(pending->Done);
  // Its slot goes with it: an answer that comes later is passed over.
  pending.reset();
  done(std::move(reply));
}

void TBusConnection::timerEvent(QTimerEvent* event) {
  for (auto& [id, pending] : m_pending) {
    if (pending->Timer != event->timerId()) continue;
    TReply reply;
    if (pending->Early) {
      reply = std::move(*pending->Early);
    } else if (m_greeting == id) {
      reply = Outcome(TOutcome::TimeUp, m_bus != nullptr
                                            ? QStringLiteral("the bus did not answer")
                                            : QStringLiteral("the bus took no connection"));
    } else {
      reply = Outcome(TOutcome::TimeUp, QStringLiteral("no answer"));
    }
    return End(id, std::move(reply));
  }
  killTimer(event->timerId());
}

int TBusConnection::OnAnswer(sd_bus_message* message, void* pending, sd_bus_error*) {
  static_cast<TPending*>(pending)->Answer.reset(sd_bus_message_ref(message));
  return 0;
}

void TBusConnection::Process() {
  while (m_bus != nullptr) {
    const int processed = sd_bus_process(m_bus, nullptr);
    if (processed < 0) return Broken(processed);
    // Those waiting are told outside the library's processing: what they do next may be
    // anything, closing the connection included.
    std::vector<std::uint64_t> answered;
    for (const auto& [id, pending] : m_pending) {
      if (pending->Answer) answered.push_back(id);
    }
    for (const std::uint64_t id : answered) {
      const auto found = m_pending.find(id);
      if (found != m_pending.end()) End(id, FromAnswer(std::move(found->second->Answer)));
    }
    if (processed == 0) break;
  }
  if (m_bus != nullptr && m_greeting && sd_bus_is_ready(m_bus) > 0)
    End(*m_greeting, Outcome(TOutcome::Reply, {}));
  Watch();
}

void TBusConnection::Broken(int error) {
  const QString reason = SystemReason(-error);
  if (m_greeting)
    return End(*m_greeting,
               Outcome(TOutcome::BadPeer,
                       QStringLiteral("the bus did not accept the program (%1)").arg(reason)));
  Close(TOutcome::BadPeer, QStringLiteral("the connection failed: ") + reason);
}

void TBusConnection::Watch() {
  if (m_bus == nullptr) return;
  const int fd = sd_bus_get_fd(m_bus);
  if (fd < 0) return;
  if (m_readable == nullptr || m_readable->socket() != fd) {
    for (QSocketNotifier* notifier : {m_readable, m_writable}) {
      if (notifier != nullptr) {
        notifier->setEnabled(false);
        notifier->deleteLater();
      }
    }
    m_readable = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    m_writable = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, this);
    connect(m_readable, &QSocketNotifier::activated, this, [this] { Process(); });
    connect(m_writable, &QSocketNotifier::activated, this, [this] { Process(); });
  }
  const int events = sd_bus_get_events(m_bus);
  m_readable->setEnabled(events > 0 && (events & POLLIN) != 0);
  m_writable->setEnabled(events > 0 && (events & POLLOUT) != 0);
  std::uint64_t due = UINT64_MAX;
  if (sd_bus_get_timeout(m_bus, &due) < 0 || due == UINT64_MAX) {
    m_libraryTimer->stop();
    return;
  }
  const std::uint64_t now = MonotonicMicroseconds();
  const std::uint64_t left = due > now ? (due - now + 999) / 1000 : 0;
  m_libraryTimer->start(milliseconds(std::min<std::uint64_t>(left, INT32_MAX)));
}

void TBusConnection::WaitFor(const std::function<bool()>& done) {
  // Each event handled returns here: an answer, the bound, or an Abort() that one of them
  // brought ends the wait.
  while (!done())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}
