#include "modem/SerialLink.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSerialPort>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <vector>

#include "messages/Diagnostics.h"
#include "modem/PortChoice.h"
#include "modem/SerialErrors.h"
#include "modem/SerialMatch.h"
#include "modem/TickClock.h"

namespace {

bool g_terminating = false;

constexpr int MaxTriggerLength = 21;
constexpr qsizetype MaxWaitTakenKept = 256;
// What the port may read ahead of the receive buffer. Once both are full the reading stops,
// the driver's buffer fills and hardware flow control holds the modem back.
constexpr qint64 PortReadAhead = 1024;

// How often the device's output queue is looked at while it holds bytes: after the time the
// line needs for them at its nominal rate, and while flow control holds them back, often
// enough that the line idles no longer than that once it is let go.
constexpr auto MinimumDrainCheck = std::chrono::milliseconds(2);
constexpr auto MaximumDrainCheck = std::chrono::milliseconds(1000);
constexpr auto HeldLineCheck = std::chrono::milliseconds(20);
constexpr int BitsPerCharacter = 10;    // start bit, 8 data bits, stop bit
constexpr qint64 TransmitterFifo = 16;  // a 16550A's

// How long after its line fails a pulled adapter's device node is looked for once more.
constexpr auto NodeRemovalGrace = std::chrono::milliseconds(300);
const QString DisappearedReason = QStringLiteral("the device disappeared (unplugged?)");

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
  QSerialPort port;
  QTimer wakeTimer;
  QTimer drainTimer;
  const TTickClock* clock = &SystemTickClock();
  int comNumber = 1;
  bool devicesChosen = false;
  std::array<QString, 4> devices;
  QString openDevice;  // the device as named when it was opened
  std::int32_t baud = DefaultBaud;
  bool open = false;
  bool lineDead = false;
  bool settingUp = false;

  // The receive buffer: rx[rxHead..] waits to be taken.
  QByteArray rx;
  qsizetype rxHead = 0;
  QByteArray lastWaitTaken;

  // The send side: what was handed to the port, what of it had left the output buffer when
  // last reported, and how long the next look at the device's queue waits.
  qint64 handed = 0;
  qint64 reportedGone = 0;
  bool drainedReported = true;
  std::chrono::milliseconds drainInterval = MinimumDrainCheck;

  std::vector<TTrigger> triggers;
  std::uint16_t lastHandle = 0;
  // Handles of the triggers that fired and are not yet delivered, in the order they fired.
  std::deque<std::uint16_t> firings;
  bool announce = false;
  int holdCount = 0;
  bool delivering = false;
  bool deliveryQueued = false;

  qsizetype RxUsed() const { return rx.size() - rxHead; }

  void OpenPort();
  void ClosePort();
  void Pull();
  char Take();
  qint64 DeviceQueue() const;
  bool TransmitterBusy() const;
  qint64 OutBuffUsed() const;
  void NoteOutput(bool look);
  void Deliver();
  void QueueDelivery();
  void OnPortError(QSerialPort::SerialPortError error);
  void Block(std::chrono::milliseconds timeout);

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

void SerialLink::Impl::OpenPort() {
  const bool numbered = comNumber >= 1 && comNumber <= 4;
  const QString device = devicesChosen && numbered
                             ? devices[static_cast<std::size_t>(comNumber - 1)]
                             : DeviceFor(comNumber);
  // No serial port is this COM port: nothing to open, as with a device that is not there. The
  // detection's report has said so already.
  if (device.isEmpty()) {
    throw ESerialError(QStringLiteral("COM%1 has no serial port.").arg(comNumber).toStdString());
  }
  openDevice = device;
  port.setPortName(device);
  port.setBaudRate(baud);
  port.setDataBits(QSerialPort::Data8);
  port.setParity(QSerialPort::NoParity);
  port.setStopBits(QSerialPort::OneStop);
  port.setFlowControl(QSerialPort::NoFlowControl);
  port.setReadBufferSize(PortReadAhead);

  // The port takes a lock file and TIOCEXCL itself; the descriptor lock below also keeps out
  // a second instance that reaches the same device through another name.
  settingUp = true;
  TOpenFailureInfo failure;
  bool opened = port.open(QIODevice::ReadWrite);
  if (!opened) {
    failure = ClassifyOpenFailure(port.error(), port.errorString(), device);
  } else if (::flock(port.handle(), LOCK_EX | LOCK_NB) != 0) {
    port.close();
    opened = false;
    failure = {TOpenFailure::Busy, QStringLiteral("the device is locked")};
  }
  if (!opened) {
    port.clearError();
    settingUp = false;
    WriteToStandardError(OpenFailureMessage(comNumber, device, failure.failure, failure.osReason));
    throw ESerialError(OpenFailureSummary(comNumber, device, failure.failure).toStdString());
  }

  // A pseudo-terminal has no modem-control lines: raising DTR and RTS fails there with
  // "inappropriate ioctl", which is no reason to refuse the port.
  port.setDataTerminalReady(true);
  port.setRequestToSend(true);
  port.setFlowControl(QSerialPort::HardwareControl);
  // The line starts empty: nothing sent to the device before this open is taken as an answer.
  ::tcflush(port.handle(), TCIOFLUSH);
  port.clearError();
  settingUp = false;

  open = true;
  lineDead = false;
  rx.clear();
  rxHead = 0;
}

void SerialLink::Impl::ClosePort() {
  if (port.isOpen()) {
    // What the line has not taken yet is dropped with the port: otherwise closing waits for
    // it, up to half a minute on a UART whose modem holds CTS low.
    ::tcflush(port.handle(), TCOFLUSH);
    port.close();
  }
  drainTimer.stop();
  handed = 0;
  reportedGone = 0;
  drainedReported = true;
  open = false;
  lineDead = false;
  rx.clear();
  rxHead = 0;
  triggers.clear();
  firings.clear();
  announce = false;
}

// Moves what the port has read into the receive buffer, as far as it has room, and lets the
// text triggers look at the new characters.
void SerialLink::Impl::Pull() {
  if (!port.isOpen()) return;
  const qint64 room = InSize - RxUsed();
  const qint64 count = std::min(room, port.bytesAvailable());
  if (count <= 0) return;
  if (rxHead > InSize) {
    rx.remove(0, rxHead);
    rxHead = 0;
  }
  const QByteArray fresh = port.read(count);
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

// What the device's driver still holds to send (TIOCOUTQ); a pseudo-terminal holds nothing.
qint64 SerialLink::Impl::DeviceQueue() const {
  if (!port.isOpen()) return 0;
  int queued = 0;
  if (::ioctl(port.handle(), TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return queued;
}

// The UART's transmitter has bytes still to send (its FIFO and shift register), where the
// device tells; a pseudo-terminal or an adapter that does not tell counts as idle.
bool SerialLink::Impl::TransmitterBusy() const {
  if (!port.isOpen()) return false;
  unsigned int lineStatus = 0;
  return ::ioctl(port.handle(), TIOCSERGETLSR, &lineStatus) == 0 &&
         (lineStatus & TIOCSER_TEMT) == 0;
}

qint64 SerialLink::Impl::OutBuffUsed() const {
  if (!port.isOpen()) return 0;
  return port.bytesToWrite() + DeviceQueue();
}

// Reports what has left the output buffer since the last report, and once everything has
// left the UART, that too. The kernel gives no event when its queue drains, so while the
// device or the port holds bytes the drain timer looks again. `look` is set for the timer's
// own looks.
void SerialLink::Impl::NoteOutput(bool look) {
  if (!port.isOpen()) return;
  const qint64 gone = handed - port.bytesToWrite() - DeviceQueue();
  const bool moved = gone > reportedGone;
  if (moved) {
    const qint64 delta = gone - reportedGone;
    reportedGone = gone;
    emit q.BytesWritten(delta);
    if (!port.isOpen()) return;
  }
  // Looked at afresh: the report's receivers may have handed over more.
  const qint64 pending = port.bytesToWrite();
  const qint64 queued = DeviceQueue();
  const bool transmitting = TransmitterBusy();
  if (pending == 0 && queued == 0 && !transmitting) {
    drainTimer.stop();
    if (!drainedReported) {
      drainedReported = true;
      emit q.Drained();
    }
    return;
  }
  if (!look && drainTimer.isActive()) return;  // the next look is due anyway
  if (moved || !look) {
    // Look again when the line, at its nominal rate, will have sent what the device holds.
    const qint64 bytes = queued + (transmitting ? TransmitterFifo : 0);
    const auto lineTime = std::chrono::milliseconds(bytes * BitsPerCharacter * 1000 /
                                                    std::max<std::int32_t>(baud, 1));
    drainInterval =
        std::clamp<std::chrono::milliseconds>(lineTime, MinimumDrainCheck, MaximumDrainCheck);
  } else {
    // Nothing has left since the last look: flow control holds the line.
    drainInterval = std::min<std::chrono::milliseconds>(drainInterval * 2, HeldLineCheck);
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

void SerialLink::Impl::OnPortError(QSerialPort::SerialPortError error) {
  if (settingUp || !open || lineDead) return;
  if (error != QSerialPort::ResourceError && error != QSerialPort::WriteError &&
      error != QSerialPort::ReadError) {
    return;
  }
  lineDead = true;
  // A hang-up reads as end of file, so the error text of a vanished device is stale; it gets
  // a reason of its own. A pulled USB adapter takes its device node with it, a moment after
  // its line hangs up; a line that hangs up by itself leaves the node.
  const auto gone = [device = openDevice] {
    return !device.isEmpty() && !QFileInfo::exists(device);
  };
  const QString reason = gone() ? DisappearedReason
                         : error == QSerialPort::WriteError
                             ? port.errorString()
                             : QStringLiteral("the device is gone or the line hung up");
  WriteToStandardError(
      QStringLiteral("COM%1 (%2): the line failed: %3.").arg(comNumber).arg(openDevice, reason));
  if (!gone()) {
    QTimer::singleShot(NodeRemovalGrace, &q, [gone, com = comNumber, device = openDevice] {
      if (gone()) {
        WriteToStandardError(
            QStringLiteral("COM%1 (%2): %3.").arg(com).arg(device, DisappearedReason));
      }
    });
  }
  // The device is gone: stop watching it, keep what was received, and let the link count as
  // open until its owner closes it.
  QTimer::singleShot(0, &q, [this] {
    if (lineDead && port.isOpen()) {
      Pull();
      port.close();
    }
  });
  emit q.LineError(reason);
}

// Sleeps in the event loop until something arrives for the window (a received character, a
// click, a timer) or the time-out has passed.
void SerialLink::Impl::Block(std::chrono::milliseconds timeout) {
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
  connect(&d->port, &QSerialPort::readyRead, this, [this] {
    d->Pull();
    d->Deliver();
  });
  connect(&d->port, &QSerialPort::bytesWritten, this, [this] { d->NoteOutput(false); });
  connect(&d->port, &QSerialPort::errorOccurred, this,
          [this](QSerialPort::SerialPortError error) { d->OnPortError(error); });
}

SerialLink::~SerialLink() {
  d->ClosePort();
}

QString SerialLink::DeviceFor(int comNumber) {
  if (comNumber < 1 || comNumber > 4) return {};
  const QByteArray variable = "HTFLASH_COM" + QByteArray::number(comNumber);
  const QString mapped = qEnvironmentVariable(variable.constData());
  if (!mapped.isEmpty()) return mapped == QLatin1String(NoDeviceKeyword) ? QString() : mapped;
  return ChooseComPortsNow().coms[static_cast<std::size_t>(comNumber - 1)].device;
}

void SerialLink::SetPortDevices(const std::array<QString, 4>& devices) {
  d->devices = devices;
  d->devicesChosen = true;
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
  if (d->port.isOpen()) d->port.setBaudRate(baud);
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
  d->handed += std::max<qint64>(0, d->port.write(text));
  d->drainedReported = false;
  d->port.flush();
}

int SerialLink::WaitForAnswer(const QByteArray& answerList, int ticks) {
  d->lastWaitTaken.clear();
  if (answerList.isEmpty()) return 0;
  TAnswerList answers(answerList);
  Impl::THold hold(*d);

  const std::uint32_t timeout =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(ticks, 0, TicksInCounter));
  const std::uint32_t startMs = d->clock->Milliseconds();
  const std::uint32_t startTick = startMs / MillisecondsPerTick;
  // Milliseconds from the start to the first tick past the time-out.
  const std::int64_t expiryMs =
      (std::int64_t{startTick} + timeout + 1) * MillisecondsPerTick - std::int64_t{startMs};

  while (!Terminating()) {
    if (d->RxUsed() > 0) {
      const char c = d->Take();
      if (d->lastWaitTaken.size() < MaxWaitTakenKept) d->lastWaitTaken.append(c);
      if (const int answer = answers.Feed(c); answer != 0) return answer;
    }
    const std::uint32_t nowMs = d->clock->Milliseconds();
    if (TimeoutExpired(startTick, timeout, nowMs / MillisecondsPerTick)) break;
    if (d->RxUsed() > 0) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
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
  while (elapsed < ms && !Terminating()) {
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
  return d->OutBuffUsed() == 0 && !d->TransmitterBusy();
}

void SerialLink::PutBlock(const QByteArray& block) {
  if (!d->open) throw ESerialError("The serial port is not open.");
  if (d->lineDead) throw ESerialError("The serial line has failed.");
  if (OutBuffUsed() + block.size() > OutSize) {
    throw ESerialError("The send buffer of the serial port is full.");
  }
  d->handed += std::max<qint64>(0, d->port.write(block));
  d->drainedReported = false;
}

void SerialLink::SetClock(const TTickClock* clock) {
  d->clock = clock != nullptr ? clock : &SystemTickClock();
}

void SerialLink::SetTerminating(bool terminating) {
  g_terminating = terminating;
}
bool SerialLink::Terminating() {
  return g_terminating;
}
