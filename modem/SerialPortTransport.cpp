#include "modem/SerialPortTransport.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <QFileInfo>
#include <QTimer>

#include "messages/Diagnostics.h"
#include "modem/PortChoice.h"
#include "modem/SerialErrors.h"
#include "modem/SerialLink.h"

namespace {

// What the port may read ahead of the receive buffer. Once both are full the reading stops,
// the driver's buffer fills and hardware flow control holds the modem back.
constexpr qint64 PortReadAhead = 1024;

// How long after its line fails a pulled adapter's device node is looked for, and how often:
// the kernel removes the node a moment after the hang-up, and on a busy machine that moment
// has taken well over the usual few milliseconds.
constexpr auto NodeRemovalGrace = std::chrono::milliseconds(3000);
constexpr auto NodeRemovalLook = std::chrono::milliseconds(100);
const QString DisappearedReason = QStringLiteral("the device disappeared (unplugged?)");

// How long past the line time a transmitter that still says busy is believed once the
// driver's queue is empty: enough for a far end that lags behind the line for a moment (a
// UART's FIFO waits for it), little enough that an adapter that always says busy ends an
// upload well within a second.
constexpr auto TransmitterReportGrace = std::chrono::milliseconds(500);

}  // namespace

qint64 TLineStatus::DriverQueue(int fd) const {
  int queued = 0;
  if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) return -1;
  return queued;
}

std::optional<bool> TLineStatus::TransmitterBusy(int fd) const {
  unsigned int lineStatus = 0;
  if (::ioctl(fd, TIOCSERGETLSR, &lineStatus) != 0) return std::nullopt;
  return (lineStatus & TIOCSER_TEMT) == 0;
}

const TLineStatus& SystemLineStatus() {
  static const TLineStatus status;
  return status;
}

TSerialPortTransport::TSerialPortTransport(QObject* parent) : TLineTransport(parent) {
  connect(&m_port, &QSerialPort::readyRead, this, &TLineTransport::ReadyRead);
  connect(&m_port, &QSerialPort::bytesWritten, this, [this] { emit BytesWritten(); });
  connect(&m_port, &QSerialPort::errorOccurred, this,
          [this](QSerialPort::SerialPortError error) { OnPortError(error); });
}

void TSerialPortTransport::SetLineStatus(const TLineStatus* status) {
  m_lineStatus = status != nullptr ? status : &SystemLineStatus();
}

void TSerialPortTransport::Open(const TLineAddress& line, std::int32_t baud,
                                const QString& retryAdvice) {
  const QString& device = line.Text;
  m_line = line;
  m_device = device;
  m_baud = baud;
  m_failed = false;
  ForgetHeld();
  // Made absolute here, so that the port opens the device every other reader of the name means.
  m_port.setPortName(PortDevicePath(device));
  m_port.setBaudRate(baud);
  m_port.setDataBits(QSerialPort::Data8);
  m_port.setParity(QSerialPort::NoParity);
  m_port.setStopBits(QSerialPort::OneStop);
  m_port.setFlowControl(QSerialPort::NoFlowControl);
  m_port.setReadBufferSize(PortReadAhead);

  // The port takes a lock file and TIOCEXCL itself; the descriptor lock below also keeps out
  // a second instance that reaches the same device through another name.
  m_settingUp = true;
  TOpenFailureInfo failure;
  bool opened = m_port.open(QIODevice::ReadWrite);
  if (!opened) {
    failure = ClassifyOpenFailure(m_port.error(), m_port.errorString(), device);
  } else if (::flock(m_port.handle(), LOCK_EX | LOCK_NB) != 0) {
    m_port.close();
    opened = false;
    failure = {TOpenFailure::Busy, QStringLiteral("the device is locked")};
  }
  if (!opened) {
    m_port.clearError();
    m_settingUp = false;
    Diagnose(OpenFailureMessage(line, failure.failure, failure.osReason, retryAdvice));
    throw ESerialError(OpenFailureSummary(line, failure.failure).toStdString());
  }

  // A pseudo-terminal has no modem-control lines: raising DTR and RTS fails there with
  // "inappropriate ioctl", which is no reason to refuse the port.
  m_port.setDataTerminalReady(true);
  m_port.setRequestToSend(true);
  m_port.setFlowControl(QSerialPort::HardwareControl);
  // The line starts empty: nothing sent to the device before this open is taken as an answer.
  ::tcflush(m_port.handle(), TCIOFLUSH);
  m_port.clearError();
  m_settingUp = false;
}

bool TSerialPortTransport::IsOpen() const {
  return m_port.isOpen();
}

void TSerialPortTransport::SetBaud(std::int32_t baud) {
  m_baud = baud;
  if (m_port.isOpen()) m_port.setBaudRate(baud);
}

qint64 TSerialPortTransport::Write(const QByteArray& bytes) {
  // The driver holds at most what was handed over, from now on.
  m_lastHeld = bytes.size();
  m_lastHeldAt = Clock::now();
  m_onlyTransmitterSince.reset();
  return m_port.write(bytes);
}

void TSerialPortTransport::PushHeld() {
  if (!m_port.isOpen() || m_port.bytesToWrite() == 0) return;
  pollfd device{m_port.handle(), POLLOUT, 0};
  if (::poll(&device, 1, 0) == 1 && (device.revents & POLLOUT) != 0) m_port.flush();
}

qint64 TSerialPortTransport::Pending() const {
  return m_port.isOpen() ? m_port.bytesToWrite() : 0;
}

// What the device's driver still holds to send, as it counts it (-1: it does not answer); a
// pseudo-terminal holds nothing.
qint64 TSerialPortTransport::Queued() const {
  if (!m_port.isOpen()) return 0;
  return m_lineStatus->DriverQueue(m_port.handle());
}

// Once the port and the driver are empty, the transmitter's busy report holds the output back
// for the line time of what the driver last held (from when it held it) or of the
// transmitter's FIFO (from when the driver was first seen empty), whichever ends later, and
// TransmitterReportGrace: a transmitter sends no longer than that, and some drivers report
// busy for ever. A pseudo-terminal or an adapter that does not tell counts as idle.
TLineTransport::TTransmitter TSerialPortTransport::Transmitter() {
  if (!m_port.isOpen()) return {};
  const auto now = Clock::now();
  const qint64 queued = Queued();
  if (queued > 0) {
    m_lastHeld = queued;
    m_lastHeldAt = now;
  }
  const bool busy = m_lineStatus->TransmitterBusy(m_port.handle()).value_or(false);
  if (m_port.bytesToWrite() > 0 || queued > 0 || !busy) {
    m_onlyTransmitterSince.reset();
    return {busy, std::nullopt};
  }
  if (!m_onlyTransmitterSince) m_onlyTransmitterSince = now;
  const auto until = std::max(*m_onlyTransmitterSince + LineTime(TransmitterFifo, m_baud),
                              m_lastHeldAt + LineTime(m_lastHeld + TransmitterFifo, m_baud)) +
                     TransmitterReportGrace;
  if (now >= until) return {};
  return {true, until};
}

void TSerialPortTransport::ForgetHeld() {
  m_lastHeld = 0;
  m_lastHeldAt = {};
  m_onlyTransmitterSince.reset();
}

void TSerialPortTransport::ClearOutput() {
  m_port.clear(QSerialPort::Output);
  m_onlyTransmitterSince.reset();
}

void TSerialPortTransport::WaitForWritten(std::chrono::milliseconds timeout) {
  m_port.waitForBytesWritten(static_cast<int>(timeout.count()));
}

qint64 TSerialPortTransport::BytesAvailable() const {
  return m_port.isOpen() ? m_port.bytesAvailable() : 0;
}

QByteArray TSerialPortTransport::Read(qint64 maximum) {
  return m_port.read(maximum);
}

void TSerialPortTransport::Close(bool dropUnsent) {
  if (!m_port.isOpen()) return;
  // Only when asked: a pseudo-terminal would drop with it what it carries to the far end.
  if (dropUnsent) ::tcflush(m_port.handle(), TCOFLUSH);
  m_port.close();
  ForgetHeld();
}

std::optional<TLineTransport::TControlLines> TSerialPortTransport::ControlLines() {
  if (!m_port.isOpen() || m_failed) return std::nullopt;
  // A pseudo-terminal refuses the question ("inappropriate ioctl"): no failure of the line.
  m_settingUp = true;
  m_port.clearError();
  const QSerialPort::PinoutSignals pins = m_port.pinoutSignals();
  const bool told = m_port.error() == QSerialPort::NoError;
  m_port.clearError();
  m_settingUp = false;
  if (!told) return std::nullopt;
  return TControlLines{pins.testFlag(QSerialPort::ClearToSendSignal),
                       pins.testFlag(QSerialPort::DataSetReadySignal),
                       pins.testFlag(QSerialPort::DataCarrierDetectSignal),
                       pins.testFlag(QSerialPort::RingIndicatorSignal)};
}

void TSerialPortTransport::OnPortError(QSerialPort::SerialPortError error) {
  if (m_settingUp || !m_port.isOpen() || m_failed) return;
  if (error != QSerialPort::ResourceError && error != QSerialPort::WriteError &&
      error != QSerialPort::ReadError) {
    return;
  }
  m_failed = true;
  // A hang-up reads as end of file, so the error text of a vanished device is stale; it gets
  // a reason of its own. A pulled USB adapter takes its device node with it, a moment after
  // its line hangs up; a line that hangs up by itself leaves the node.
  const bool gone = NodeGone();
  const QString reason = gone ? DisappearedReason
                         : error == QSerialPort::WriteError
                             ? m_port.errorString()
                             : QStringLiteral("the device is gone or the line hung up");
  emit Failed(reason);
  if (!gone) LookForRemovedNode(NodeRemovalGrace / NodeRemovalLook);
}

bool TSerialPortTransport::NodeGone() const {
  return !m_device.isEmpty() && !QFileInfo::exists(PortDevicePath(m_device));
}

void TSerialPortTransport::LookForRemovedNode(int looksLeft) {
  QTimer::singleShot(NodeRemovalLook, this, [this, looksLeft] {
    if (NodeGone()) {
      Diagnose(QStringLiteral("%1: %2.").arg(m_line.Title(), DisappearedReason));
    } else if (looksLeft > 1) {
      LookForRemovedNode(looksLeft - 1);
    }
  });
}
