#include "modem/SerialLink.h"

#include <sys/file.h>
#include <termios.h>

#include <QCoreApplication>
#include <QSerialPort>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <vector>

#include "messages/Diagnostics.h"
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
  struct TFiring {
    std::uint16_t handle;
    std::uint64_t position;  // of the received character that completed the text
  };

  SerialLink& q;
  QSerialPort port;
  QTimer wakeTimer;
  const TTickClock* clock = &SystemTickClock();
  int comNumber = 1;
  std::int32_t baud = DefaultBaud;
  bool open = false;
  bool lineDead = false;
  bool settingUp = false;

  // The receive buffer: rx[rxHead..] waits to be taken. Positions count every character
  // received since the port opened.
  QByteArray rx;
  qsizetype rxHead = 0;
  std::uint64_t takenCount = 0;
  QByteArray lastWaitTaken;

  std::vector<TTrigger> triggers;
  std::uint16_t lastHandle = 0;
  std::deque<TFiring> firings;
  bool announce = false;
  int holdCount = 0;
  bool delivering = false;
  bool deliveryQueued = false;

  qsizetype RxUsed() const { return rx.size() - rxHead; }

  void OpenPort();
  void ClosePort();
  void Pull();
  char Take();
  void CancelFirings(std::uint64_t position);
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
  const QString device = DeviceFor(comNumber);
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
  takenCount = 0;
}

void SerialLink::Impl::ClosePort() {
  if (port.isOpen()) {
    port.flush();
    port.close();
  }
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
  const std::uint64_t firstPosition = takenCount + static_cast<std::uint64_t>(RxUsed());
  rx.append(fresh);
  for (qsizetype i = 0; i < fresh.size(); ++i) {
    for (TTrigger& trigger : triggers) {
      if (trigger.matcher.Feed(fresh[i])) {
        firings.push_back({trigger.handle, firstPosition + static_cast<std::uint64_t>(i)});
      }
    }
  }
  announce = true;
}

char SerialLink::Impl::Take() {
  const char c = rx[rxHead++];
  ++takenCount;
  if (RxUsed() == 0) {
    rx.clear();
    rxHead = 0;
  }
  if (RxUsed() < InSize / 2) Pull();
  return c;
}

void SerialLink::Impl::CancelFirings(std::uint64_t position) {
  std::erase_if(firings, [position](const TFiring& f) { return f.position == position; });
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
    const TFiring firing = firings.front();
    firings.pop_front();
    const bool known = std::any_of(triggers.begin(), triggers.end(),
                                   [&](const TTrigger& t) { return t.handle == firing.handle; });
    if (known) emit q.TriggerData(firing.handle);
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
  // a reason of its own.
  const QString reason = error == QSerialPort::WriteError
                             ? port.errorString()
                             : QStringLiteral("the device is gone or the line hung up");
  WriteToStandardError(QStringLiteral("COM%1 (%2): the line failed: %3.")
                           .arg(comNumber)
                           .arg(port.portName(), reason));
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
  connect(&d->port, &QSerialPort::readyRead, this, [this] {
    d->Pull();
    d->Deliver();
  });
  connect(&d->port, &QSerialPort::bytesWritten, this, &SerialLink::BytesWritten);
  connect(&d->port, &QSerialPort::errorOccurred, this,
          [this](QSerialPort::SerialPortError error) { d->OnPortError(error); });
}

SerialLink::~SerialLink() {
  d->ClosePort();
}

QString SerialLink::DeviceFor(int comNumber) {
  const QByteArray variable = "HTFLASH_COM" + QByteArray::number(comNumber);
  const QString mapped = qEnvironmentVariable(variable.constData());
  if (!mapped.isEmpty()) return mapped;
  return QStringLiteral("/dev/ttyS%1").arg(comNumber - 1);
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
  d->port.write(text);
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
      const std::uint64_t position = d->takenCount;
      const char c = d->Take();
      if (d->lastWaitTaken.size() < MaxWaitTakenKept) d->lastWaitTaken.append(c);
      d->CancelFirings(position);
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
  std::erase_if(d->firings, [handle](const Impl::TFiring& f) { return f.handle == handle; });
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
  return d->port.isOpen() ? d->port.bytesToWrite() : 0;
}

void SerialLink::PutBlock(const QByteArray& block) {
  if (!d->open) throw ESerialError("The serial port is not open.");
  if (d->lineDead) throw ESerialError("The serial line has failed.");
  if (OutBuffUsed() + block.size() > OutSize) {
    throw ESerialError("The send buffer of the serial port is full.");
  }
  d->port.write(block);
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
