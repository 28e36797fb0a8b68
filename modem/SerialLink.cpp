#include "modem/SerialLink.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "messages/Diagnostics.h"
#include "modem/CapturingTransport.h"
#include "modem/LineTransport.h"
#include "modem/PortChoice.h"
#include "modem/SerialMatch.h"
#include "modem/TickClock.h"

namespace {

constexpr int MaxTriggerLength = 21;
constexpr qsizetype MaxWaitTakenKept = 256;
// How often the device's output queue is looked at while it holds bytes: after the time the
// line needs for them at its nominal rate, and while flow control holds them back, often
// enough that the line idles no longer than that once it is let go.
constexpr auto MinimumDrainCheck = std::chrono::milliseconds(2);
constexpr auto MaximumDrainCheck = std::chrono::milliseconds(1000);
constexpr auto HeldLineCheck = std::chrono::milliseconds(20);
// How long closing waits for the line beyond the line time of what it still has to take: a
// modem may hold CTS low for a moment, but no longer than a person waits for a program
// to end.
constexpr auto CloseDrainGrace = std::chrono::milliseconds(2000);
constexpr auto CloseDrainCheck = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

void WriteToStandardError(const QString& line) {
  Diagnose(line);
}

}  // namespace

struct SerialLink::Impl {
  explicit Impl(SerialLink& owner) : q(owner) {}

  struct TTrigger {
    std::uint16_t handle;
    TTextMatcher matcher;
  };
  SerialLink& q;
  // What a device of this machine's driver reports; nullptr: the system's.
  const TLineStatus* lineStatus = nullptr;
  // The line's carrier, one per kind of line, made when a line of its kind first opens, with
  // the capturing layer over it; the kind is the line's at each open.
  struct TCarrier {
    std::unique_ptr<TLineTransport> line;
    std::unique_ptr<TCapturingTransport> capturing;
  };
  std::map<const TLineKind*, TCarrier> transports;
  TCaptureOf captureOf;
  TLineTransport* port = nullptr;
  QTimer wakeTimer;
  QTimer drainTimer;
  const TTickClock* clock = &SystemTickClock();
  int comNumber = 1;
  bool portsGiven = false;
  std::array<TLineAddress, 4> ports;
  TLineAddress openLine;  // the line as it was when it was opened
  QString retryAdvice;
  bool stopped = false;
  std::int32_t baud = DefaultBaud;
  bool open = false;
  bool lineDead = false;

  // The receive buffer: rx[rxHead..] waits to be taken.
  QByteArray rx;
  qsizetype rxHead = 0;
  QByteArray lastWaitTaken;

  // The send side: what was handed to the port, what of it is known to have left the output
  // buffer and what of that was reported, and how long the next look at the device's queue
  // waits.
  qint64 handed = 0;
  mutable qint64 knownGone = 0;
  qint64 reportedGone = 0;
  qint64 goneAtLastLook = 0;
  bool drainedReported = true;
  std::chrono::milliseconds drainInterval = MinimumDrainCheck;
  // While closing lets the line drain, the output side reports nothing and is not closed
  // a second time.
  bool closing = false;
  bool eventLoop = true;
  std::chrono::milliseconds closeBound{0};

  std::vector<TTrigger> triggers;
  std::uint16_t lastHandle = 0;
  // Handles of the triggers that fired and are not yet delivered, in the order they fired.
  std::deque<std::uint16_t> firings;
  bool announce = false;
  int holdCount = 0;
  bool delivering = false;
  bool deliveryQueued = false;

  qsizetype RxUsed() const { return rx.size() - rxHead; }

  TLineTransport& TransportFor(const TLineKind& kind);
  TLineAddress Line(int com) const;
  void OpenPort();
  void ClosePort();
  void Pull();
  char Take();
  qint64 DeviceQueue() const;
  qint64 OutBuffUsed() const;
  std::chrono::milliseconds LineTime(qint64 bytes) const;
  struct TLook {
    qint64 pending = 0;  // in the port's own buffer
    qint64 queued = 0;   // in the driver's queue, or on the way to a server's UART
    bool transmitting = false;
    // When the transmitter's report stops counting, while only it holds the output back.
    std::optional<Clock::time_point> believedUntil;
    bool Drained() const { return pending == 0 && queued == 0 && !transmitting; }
  };
  TLook Look();
  void NoteHandedOver() { drainedReported = false; }
  void NoteOutput(bool look);
  void DrainBeforeClose(bool eventLoop);
  void Deliver();
  void QueueDelivery();
  void OnLineFailed(const QString& reason);
  void Connect(TLineTransport& transport);
  void Block(std::chrono::milliseconds timeout);
  // Writes what the port holds when the device has room for it; never blocks.
  void PushHeldOutput();

  // Holds the trigger events back for the life of a wait; what was held is delivered once
  // the outermost wait is over, through the event loop like any other window message.
  class THold {
   public:
    explicit THold(Impl& d) : m_d(d) { ++m_d.holdCount; }
    ~THold() {
      if (--m_d.holdCount == 0 && (m_d.announce || !m_d.firings.empty())) m_d.QueueDelivery();
    }
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;

   private:
    Impl& m_d;
  };
};

TLineTransport& SerialLink::Impl::TransportFor(const TLineKind& kind) {
  TCarrier& carrier = transports[&kind];
  if (!carrier.line) {
    carrier.line = kind.Transport();
    carrier.capturing = std::make_unique<TCapturingTransport>(*carrier.line, captureOf);
    carrier.capturing->SetLineStatus(lineStatus);
    if (stopped) carrier.capturing->Stop();
    Connect(*carrier.capturing);
  }
  return *carrier.capturing;
}

TLineAddress SerialLink::Impl::Line(int com) const {
  const bool numbered = com >= 1 && com <= 4;
  TLineAddress line =
      portsGiven && numbered ? ports[static_cast<std::size_t>(com - 1)] : ComLineNow(com);
  if (line.Name.isEmpty()) line.Name = QStringLiteral("COM%1").arg(com);
  return line;
}

void SerialLink::Impl::OpenPort() {
  const TLineAddress line = Line(comNumber);
  // No serial port is this COM port: nothing to open, as with a device that is not there. The
  // detection's report has said so already.
  if (line.Empty()) {
    throw ESerialError(QStringLiteral("COM%1 has no serial port.").arg(comNumber).toStdString());
  }
  openLine = line;
  port = &TransportFor(*line.Kind);
  port->Open(line, baud, retryAdvice);

  open = true;
  lineDead = false;
  rx.clear();
  rxHead = 0;
}

void SerialLink::Impl::ClosePort() {
  if (closing) return;
  if (port->IsOpen()) {
    DrainBeforeClose(eventLoop);
    if (port->IsOpen()) {
      // What the line has still not taken is dropped with the port: otherwise closing waits
      // for it, up to half a minute on a UART whose modem holds CTS low. (Only then: a
      // pseudo-terminal would drop with it what it carries to the far end.)
      const qint64 dropped = port->Pending() + DeviceQueue();
      port->Close(dropped > 0 || port->Transmitter().busy);
      // A line that failed has said so already.
      if (dropped > 0 && !lineDead) {
        WriteToStandardError(
            QStringLiteral("%1: closing the port dropped %2 bytes that the line had not "
                           "taken within %3 s.")
                .arg(openLine.Title(), QString::number(dropped),
                     QString::number(closeBound.count() / 1000.0, 'f', 1)));
      }
    }
  }
  drainTimer.stop();
  handed = 0;
  knownGone = 0;
  reportedGone = 0;
  goneAtLastLook = 0;
  drainedReported = true;
  open = false;
  lineDead = false;
  rx.clear();
  rxHead = 0;
  triggers.clear();
  firings.clear();
  announce = false;
}

// Lets the line take what was handed to the port before it closes: until the port, the
// driver and the transmitter are empty, the line fails, or the line time of what they held
// and CloseDrainGrace have passed. With `eventLoop` the window stays alive meanwhile; without
// it (the link is being destroyed with its window) the port's own writes go on alone.
void SerialLink::Impl::DrainBeforeClose(bool eventLoop) {
  closeBound = std::chrono::milliseconds(0);
  if (lineDead) return;
  TLook look = Look();
  if (look.Drained()) return;
  closeBound = LineTime(look.pending + look.queued + TransmitterFifo) + CloseDrainGrace;
  const auto end = Clock::now() + closeBound;
  closing = true;
  THold hold(*this);
  while (!look.Drained() && !lineDead && port->IsOpen()) {
    const auto now = Clock::now();
    if (now >= end) break;
    auto wait = std::clamp<std::chrono::milliseconds>(
        LineTime(look.pending + look.queued + (look.transmitting ? TransmitterFifo : 0)),
        MinimumDrainCheck, CloseDrainCheck);
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(end - now));
    if (look.believedUntil) {
      wait = std::min(
          wait, std::max(std::chrono::ceil<std::chrono::milliseconds>(*look.believedUntil - now),
                         std::chrono::milliseconds(1)));
    }
    if (eventLoop) {
      Block(wait);
    } else if (port->Pending() > 0) {
      port->WaitForWritten(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    if (port->IsOpen()) look = Look();
  }
  closing = false;
}

// Moves what the port has read into the receive buffer, as far as it has room, and lets the
// text triggers look at the new characters.
void SerialLink::Impl::Pull() {
  if (!port->IsOpen()) return;
  const qint64 room = InSize - RxUsed();
  const qint64 count = std::min(room, port->BytesAvailable());
  if (count <= 0) return;
  if (rxHead > InSize) {
    rx.remove(0, rxHead);
    rxHead = 0;
  }
  const QByteArray fresh = port->Read(count);
  rx.append(fresh);
  for (const char c : fresh) {
    for (TTrigger& trigger : triggers) {
      if (trigger.matcher.Feed(c)) firings.push_back(trigger.handle);
    }
  }
  announce = true;
}

char SerialLink::Impl::Take() {
  const char c = rx[rxHead++];
  if (RxUsed() == 0) {
    rx.clear();
    rxHead = 0;
  }
  if (RxUsed() < InSize / 2) Pull();
  return c;
}

// What the device's driver, or the way to a server and its UART, still holds to send; a
// pseudo-terminal holds nothing. It never holds more than what went on to it and is not known
// to have gone: a driver that counts whole buffers (cdc_acm) is held to that, so what is known
// gone never shrinks. A line that failed, or a driver that no longer answers, tells nothing
// more: what was not known gone before stays held (a pulled USB modem's driver reports its
// queue empty, its data lost, not sent).
qint64 SerialLink::Impl::DeviceQueue() const {
  if (!port->IsOpen()) return 0;
  const qint64 pending = port->Pending();
  const qint64 unknown = std::max<qint64>(0, handed - pending - knownGone);
  const qint64 reported = lineDead ? -1 : port->Queued();
  if (reported < 0) return unknown;
  const qint64 queued = std::min(reported, unknown);
  knownGone = handed - pending - queued;
  return queued;
}

qint64 SerialLink::Impl::OutBuffUsed() const {
  if (!port->IsOpen()) return 0;
  return port->Pending() + DeviceQueue();
}

// How long the line needs for `bytes` at its nominal rate.
std::chrono::milliseconds SerialLink::Impl::LineTime(qint64 bytes) const {
  return ::LineTime(bytes, baud);
}

// Looks at the output side: what the port and the line still hold, and whether the
// transmitter still sends, as far as the line's report may be believed.
SerialLink::Impl::TLook SerialLink::Impl::Look() {
  TLook look;
  look.pending = port->Pending();
  look.queued = DeviceQueue();
  if (!port->IsOpen()) return look;
  const TLineTransport::TTransmitter transmitter = port->Transmitter();
  look.transmitting = transmitter.busy;
  look.believedUntil = transmitter.believedUntil;
  return look;
}

// Reports what has left the output buffer since the last report, and once everything has
// left the UART, that too. The kernel gives no event when its queue drains, so while the
// device or the port holds bytes the drain timer looks again, paced by the line time of what
// they hold. `look` is set for the timer's own looks.
void SerialLink::Impl::NoteOutput(bool look) {
  if (!port->IsOpen() || closing) return;
  const qint64 gone = handed - port->Pending() - DeviceQueue();
  if (gone > reportedGone) {
    const qint64 delta = gone - reportedGone;
    reportedGone = gone;
    emit q.BytesWritten(delta);
    if (!port->IsOpen()) return;
  }
  // Looked at afresh: the report's receivers may have handed over more.
  const TLook now = Look();
  if (now.Drained()) {
    drainTimer.stop();
    if (!drainedReported) {
      drainedReported = true;
      emit q.Drained();
    }
    return;
  }
  if (!look && drainTimer.isActive()) return;  // the next look is due anyway
  const bool movedSinceLook = !look || reportedGone > goneAtLastLook;
  if (look) goneAtLastLook = reportedGone;
  if (movedSinceLook) {
    // Look again when the line, at its nominal rate, will have sent what the port and the
    // device hold; the port reports its own writes meanwhile.
    const qint64 bytes = now.pending + now.queued + (now.transmitting ? TransmitterFifo : 0);
    drainInterval = std::clamp<std::chrono::milliseconds>(LineTime(bytes), MinimumDrainCheck,
                                                          MaximumDrainCheck);
  } else {
    // Nothing has left since the last look: flow control holds the line.
    drainInterval = std::min<std::chrono::milliseconds>(drainInterval * 2, HeldLineCheck);
  }
  if (now.believedUntil) {
    drainInterval = std::min(
        drainInterval,
        std::max(std::chrono::ceil<std::chrono::milliseconds>(*now.believedUntil - Clock::now()),
                 std::chrono::milliseconds(1)));
  }
  drainTimer.start(drainInterval);
}

void SerialLink::Impl::Deliver() {
  if (holdCount > 0 || delivering) return;
  delivering = true;
  while (holdCount == 0 && (announce || !firings.empty())) {
    if (announce) {
      announce = false;
      const qsizetype waiting = RxUsed();
      if (waiting > 0) {
        emit q.TriggerAvail(static_cast<std::uint16_t>(std::min<qsizetype>(waiting, 0xFFFF)));
      }
      continue;
    }
    const std::uint16_t handle = firings.front();
    firings.pop_front();
    const bool known = std::any_of(triggers.begin(), triggers.end(),
                                   [&](const TTrigger& t) { return t.handle == handle; });
    if (known) emit q.TriggerData(handle);
  }
  delivering = false;
}

void SerialLink::Impl::QueueDelivery() {
  if (deliveryQueued) return;
  deliveryQueued = true;
  QMetaObject::invokeMethod(
      &q,
      [this] {
        deliveryQueued = false;
        Deliver();
      },
      Qt::QueuedConnection);
}

void SerialLink::Impl::OnLineFailed(const QString& reason) {
  if (!open || lineDead) return;
  lineDead = true;
  WriteToStandardError(QStringLiteral("%1: the line failed: %2.").arg(openLine.Title(), reason));
  // The line is gone: stop watching it, keep what was received, and let the link count as
  // open until its owner closes it.
  QTimer::singleShot(0, &q, [this] {
    if (lineDead && port->IsOpen()) {
      Pull();
      port->Close(false);
    }
  });
  emit q.LineError(reason);
}

void SerialLink::Impl::Connect(TLineTransport& transport) {
  QObject::connect(&transport, &TLineTransport::ReadyRead, &q, [this, &transport] {
    if (port != &transport) return;
    Pull();
    Deliver();
  });
  QObject::connect(&transport, &TLineTransport::BytesWritten, &q, [this, &transport] {
    if (port == &transport) NoteOutput(false);
  });
  QObject::connect(&transport, &TLineTransport::Failed, &q,
                   [this, &transport](const QString& reason) {
                     if (port == &transport) OnLineFailed(reason);
                   });
}

// Sleeps in the event loop until something arrives for the window (a received character, a
// click, a timer) or the time-out has passed.
void SerialLink::Impl::Block(std::chrono::milliseconds timeout) {
  // A command held back while the device had no room (its far end still reading what came
  // before) goes out as soon as there is room, whether or not the port's own notice of it
  // comes while the dialogue waits.
  PushHeldOutput();
  wakeTimer.start(std::max(timeout, std::chrono::milliseconds(1)));
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  wakeTimer.stop();
}

SerialLink::SerialLink(QObject* parent) : QObject(parent), d(std::make_unique<Impl>(*this)) {
  d->wakeTimer.setSingleShot(true);
  d->wakeTimer.setTimerType(Qt::PreciseTimer);
  d->drainTimer.setSingleShot(true);
  d->drainTimer.setTimerType(Qt::PreciseTimer);
  connect(&d->drainTimer, &QTimer::timeout, this, [this] { d->NoteOutput(true); });
  d->port = &d->TransportFor(LocalLineKind());
}

SerialLink::~SerialLink() {
  // The window that owns the link is going: nobody hears its reports any more, and the line
  // drains without the window's event loop.
  disconnect(this, nullptr, nullptr, nullptr);
  d->eventLoop = false;
  d->ClosePort();
}

void SerialLink::SetPorts(const std::array<TLineAddress, 4>& lines) {
  d->ports = lines;
  d->portsGiven = true;
}

TLineAddress SerialLink::Line(int comNumber) const {
  return d->Line(comNumber);
}

void SerialLink::SetRetryAdvice(const QString& advice) {
  d->retryAdvice = advice;
}

void SerialLink::SetComNumber(int comNumber) {
  d->comNumber = comNumber;
}
int SerialLink::ComNumber() const {
  return d->comNumber;
}

void SerialLink::SetOpen(bool open) {
  if (open == d->open) return;
  if (open) {
    d->OpenPort();
  } else {
    d->ClosePort();
  }
}

bool SerialLink::Open() const {
  return d->open;
}

bool SerialLink::LineFailed() const {
  return d->open && d->lineDead;
}

void SerialLink::SetBaud(std::int32_t baud) {
  d->baud = baud;
  d->port->SetBaud(baud);
}

std::int32_t SerialLink::Baud() const {
  return d->baud;
}

void SerialLink::SendString(const QByteArray& text) {
  SetOpen(true);
  // A line that has gone dead takes no more: the command is lost as on a pulled cable, and
  // the modem's silence is what the caller sees.
  if (d->lineDead) return;
  if (OutBuffUsed() + text.size() > OutSize) {
    throw ESerialError("The send buffer of the serial port is full.");
  }
  d->handed += std::max<qint64>(0, d->port->Write(text));
  d->NoteHandedOver();
  // The command leaves now where the device has room; where flow control holds the line, it
  // leaves once there is room, since writing into a full device fails.
  d->PushHeldOutput();
}

void SerialLink::Impl::PushHeldOutput() {
  if (port->IsOpen()) port->PushHeld();
}

int SerialLink::WaitForAnswer(const QByteArray& answerList, int ticks) {
  d->lastWaitTaken.clear();
  if (answerList.isEmpty()) return 0;
  TAnswerList answers(answerList);
  Impl::THold hold(*d);

  // The modem can answer only once the command has reached it: on a line that takes time to
  // get there (a network serial server), the wait is longer by that time, in the nearest
  // whole ticks.
  const auto reach = d->port->IsOpen() ? d->port->ReachDelay() : std::chrono::milliseconds(0);
  const std::int64_t reachTicks = (reach.count() + MillisecondsPerTick / 2) / MillisecondsPerTick;
  const std::uint32_t timeout = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(std::int64_t{ticks} + reachTicks, 0, TicksInCounter));
  const std::uint32_t startMs = d->clock->Milliseconds();
  const std::uint32_t startTick = startMs / MillisecondsPerTick;
  // Milliseconds from the start to the first tick past the time-out.
  const std::int64_t expiryMs =
      (std::int64_t{startTick} + timeout + 1) * MillisecondsPerTick - std::int64_t{startMs};

  // Takes one received character; the number of the answer it completes, else 0.
  const auto takeOne = [&] {
    const char c = d->Take();
    if (d->lastWaitTaken.size() < MaxWaitTakenKept) d->lastWaitTaken.append(c);
    return answers.Feed(c);
  };
  while (!d->stopped) {
    if (d->RxUsed() > 0) {
      if (const int answer = takeOne(); answer != 0) return answer;
    }
    const std::uint32_t nowMs = d->clock->Milliseconds();
    if (TimeoutExpired(startTick, timeout, nowMs / MillisecondsPerTick)) {
      // The time is up, but the program may have looked late (a loaded host held it past the
      // expiry while the modem's answer came in time): what has already been received is
      // read before the wait gives up. Only that: a babbling modem cannot keep it going.
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      d->Pull();
      while (d->RxUsed() > 0) {
        if (const int answer = takeOne(); answer != 0) return answer;
      }
      break;
    }
    if (d->RxUsed() > 0) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    } else if (d->lineDead) {
      // Nothing more can come: what the line delivered before it failed has been looked at.
      d->Pull();
      if (d->RxUsed() == 0) break;
    } else {
      // Wake at the expected expiry; should the counter's wrap put it off, at the next tick.
      const std::int64_t elapsed = (nowMs - startMs) & TickCounterMask;
      std::int64_t sleepMs = expiryMs - elapsed;
      if (sleepMs <= 0) sleepMs = MillisecondsPerTick - nowMs % MillisecondsPerTick;
      d->Block(std::chrono::milliseconds(std::min<std::int64_t>(sleepMs, 60000)));
    }
  }
  return 0;
}

QByteArray SerialLink::LastWaitTaken() const {
  return d->lastWaitTaken;
}

void SerialLink::WaitMs(std::uint16_t ms) {
  std::uint16_t elapsed = 0;
  std::uint32_t previous = d->clock->Milliseconds();
  while (elapsed < ms && !d->stopped) {
    const std::uint32_t now = d->clock->Milliseconds();
    elapsed = AddElapsed(elapsed, ms, previous, now);
    previous = now;
    if (elapsed < ms) {
      d->Block(std::chrono::milliseconds(ms - elapsed));
    } else {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
  }
}

std::uint16_t SerialLink::AddTextTrigger(const QByteArray& text, bool ignoreCase) {
  if (text.isEmpty() || text.size() > MaxTriggerLength) {
    throw ESerialError("A data trigger needs a text of 1 to 21 characters.");
  }
  do {
    ++d->lastHandle;
  } while (d->lastHandle == 0 ||
           std::any_of(d->triggers.begin(), d->triggers.end(),
                       [&](const Impl::TTrigger& t) { return t.handle == d->lastHandle; }));
  d->triggers.push_back({d->lastHandle, TTextMatcher(text, ignoreCase)});
  return d->lastHandle;
}

void SerialLink::RemoveTextTrigger(std::uint16_t handle) {
  if (!d->open) return;
  std::erase_if(d->triggers, [handle](const Impl::TTrigger& t) { return t.handle == handle; });
  std::erase(d->firings, handle);
}

char SerialLink::ReadChar() {
  if (d->RxUsed() == 0) d->Pull();
  if (d->RxUsed() == 0) return 0;
  return d->Take();
}

int SerialLink::InBuffUsed() const {
  return static_cast<int>(d->RxUsed());
}

qint64 SerialLink::OutBuffUsed() const {
  return d->OutBuffUsed();
}

bool SerialLink::OutputDrained() const {
  if (!d->port->IsOpen()) return true;
  return d->Look().Drained();
}

void SerialLink::PutBlock(const QByteArray& block) {
  if (!d->open) throw ESerialError("The serial port is not open.");
  if (d->lineDead) throw ESerialError("The serial line has failed.");
  if (OutBuffUsed() + block.size() > OutSize) {
    throw ESerialError("The send buffer of the serial port is full.");
  }
  d->handed += std::max<qint64>(0, d->port->Write(block));
  d->NoteHandedOver();
}

qint64 SerialLink::DiscardOutput() {
  if (!d->port->IsOpen()) return 0;
  const qint64 dropped = d->OutBuffUsed();
  d->port->ClearOutput();
  // Dropped bytes never left: they are not reported as gone.
  d->handed -= dropped;
  d->knownGone = std::min(d->knownGone, d->handed);
  if (dropped > 0) {
    WriteToStandardError(QStringLiteral("%1: %2 bytes not yet sent were discarded.")
                             .arg(d->openLine.Title(), QString::number(dropped)));
  }
  d->NoteOutput(false);
  return dropped;
}

void SerialLink::SetLineStatus(const TLineStatus* status) {
  d->lineStatus = status;
  for (const auto& [kind, carrier] : d->transports) carrier.capturing->SetLineStatus(status);
}

void SerialLink::SetCaptures(TCaptureOf captureOf) {
  d->captureOf = std::move(captureOf);
  for (const auto& [kind, carrier] : d->transports) carrier.capturing->SetCaptureOf(d->captureOf);
}

void SerialLink::SetClock(const TTickClock* clock) {
  d->clock = clock != nullptr ? clock : &SystemTickClock();
}

void SerialLink::Stop() {
  if (d->stopped) return;
  d->stopped = true;
  // A line still opening (a network server's connection and settings) gives up at once.
  for (const auto& [kind, carrier] : d->transports) carrier.capturing->Stop();
}

bool SerialLink::Stopped() const {
  return d->stopped;
}
