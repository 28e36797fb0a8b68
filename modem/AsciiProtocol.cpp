#include "modem/AsciiProtocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "modem/SerialLink.h"
#include "modem/TickClock.h"

namespace {

constexpr std::chrono::milliseconds TicksToMs(int ticks) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(ticks) * MillisecondsPerTick);
}

constexpr auto TransmitTimeout = TicksToMs(TAsciiProtocol::TransmitTimeoutTicks);
constexpr auto StatusInterval = TicksToMs(TAsciiProtocol::StatusIntervalTicks);

// The work file, open for reading only while its text is sent.
class TReadFile {
 public:
  TReadFile() = default;
  TReadFile(const TReadFile&) = delete;
  TReadFile& operator=(const TReadFile&) = delete;
  ~TReadFile() { Close(); }

  // 0, or the file system's error number.
  int Open(const QString& path) {
    Close();
    do {
      m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    } while (m_fd < 0 && errno == EINTR);
    return m_fd < 0 ? errno : 0;
  }

  // 0 and the size, or the file system's error number.
  int Size(qint64& size) const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return errno;
    size = st.st_size;
    return 0;
  }

  // Up to `length` bytes; an empty block at the end of the file. 0, or the error number.
  int Read(QByteArray& block, int length) {
    block.resize(length);
    qsizetype got = 0;
    while (got < length) {
      const ssize_t n = ::read(m_fd, block.data() + got, static_cast<size_t>(length - got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        block.clear();
        return errno;
      }
      if (n == 0) break;
      got += n;
    }
    block.resize(got);
    return 0;
  }

  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

// A file the directory search would find: present, and not a directory.
bool FileMatches(const QString& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(QFile::encodeName(path).toStdString(), ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace

struct TAsciiProtocol::Impl {
  Impl(TAsciiProtocol& owner, SerialLink& port) : q(owner), link(port) {
    statusTimer.setInterval(StatusInterval);
    statusTimer.setTimerType(Qt::CoarseTimer);
    deadline.setSingleShot(true);
    deadline.setInterval(TransmitTimeout);
  }

  TAsciiProtocol& q;
  SerialLink& link;
  QString fileMask;
  TReadFile file;
  qint64 fileSize = 0;
  qint64 bytesPut = 0;
  bool inProgress = false;
  qint64 bytesGone = 0;  // what had left the output buffer when sending stopped
  bool sending = false;  // between the first block and the end or a failure
  bool atEnd = false;    // the last block has been handed over
  bool pumping = false;
  bool pumpAgain = false;
  QTimer statusTimer;
  QTimer deadline;
  QMetaObject::Connection writtenConnection;
  QMetaObject::Connection drainedConnection;
  QMetaObject::Connection lineConnection;

  void Status() { emit q.ProtocolStatus(0); }

  // Sends the next block once the output buffer is empty; after the last block, ends the
  // transfer once the line has sent every byte. Runs whenever bytes leave the buffer.
  void Pump() {
    if (!sending) return;
    if (pumping) {
      // The port reported bytes leaving while a block was being handed over.
      pumpAgain = true;
      return;
    }
    if (link.OutBuffUsed() != 0) return;  // the running wait goes on; its deadline stands
    if (!atEnd) {
      QByteArray block;
      if (const int error = file.Read(block, BlockLength); error != 0) {
        Fail(-error);
        return;
      }
      if (!block.isEmpty()) {
        Put(block);
        return;
      }
      atEnd = true;
    }
    // The last block's wait, under its deadline, lasts until the UART has sent its last bit.
    if (!link.OutputDrained()) return;
    Complete();
  }

  void Put(const QByteArray& block) {
    deadline.stop();
    pumping = true;
    pumpAgain = false;
    try {
      link.PutBlock(block);
    } catch (const ESerialError&) {
      pumping = false;
      Fail(ecLineFailed);
      return;
    }
    pumping = false;
    bytesPut += block.size();
    Status();
    if (!sending) return;
    deadline.start();
    // A port that took the block at once has nothing left to report; go on from the loop.
    if (pumpAgain || link.OutBuffUsed() == 0)
      QMetaObject::invokeMethod(
          &q, [this] { Pump(); }, Qt::QueuedConnection);
  }

  void StopSending() {
    if (sending) bytesGone = std::max<qint64>(0, bytesPut - link.OutBuffUsed());
    sending = false;
    statusTimer.stop();
    deadline.stop();
    QObject::disconnect(writtenConnection);
    QObject::disconnect(drainedConnection);
    QObject::disconnect(lineConnection);
    file.Close();
  }

  void Complete() {
    StopSending();
    Status();
    Finish(0);
  }

  // The error report now, the end report through the event queue behind it. A transfer that
  // failed owns nothing still queued: what it left in the port is dropped, so the commands
  // that follow it find the send buffer empty.
  void Fail(std::int32_t errorCode) {
    const bool wasSending = sending;
    StopSending();
    if (wasSending) link.DiscardOutput();
    emit q.ProtocolError(errorCode);
    Finish(errorCode);
  }

  void Finish(std::int32_t errorCode) {
    QMetaObject::invokeMethod(
        &q,
        [this, errorCode] {
          inProgress = false;
          emit q.ProtocolFinish(errorCode);
        },
        Qt::QueuedConnection);
  }

  // A start refused because a transfer runs: its own error report now and its end report
  // behind it, leaving the running transfer alone.
  void Refuse() {
    emit q.ProtocolError(ecTransferRunning);
    QMetaObject::invokeMethod(
        &q, [this] { emit q.ProtocolFinish(ecTransferRunning); }, Qt::QueuedConnection);
  }
};

TAsciiProtocol::TAsciiProtocol(SerialLink& port, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(*this, port)) {
  connect(&d->statusTimer, &QTimer::timeout, this, [this] { d->Status(); });
  connect(&d->deadline, &QTimer::timeout, this, [this] {
    // The line did not take the data within TransmitTimeout: hardware flow control held it
    // back for a minute, or the modem went away.
    if (d->sending) d->Fail(ecTimeout);
  });
}

TAsciiProtocol::~TAsciiProtocol() = default;

void TAsciiProtocol::SetFileMask(const QString& path) {
  d->fileMask = path;
}

void TAsciiProtocol::StartTransmit() {
  if (d->inProgress) {
    d->Refuse();
    return;
  }
  d->inProgress = true;
  d->fileSize = 0;
  d->bytesPut = 0;
  d->bytesGone = 0;

  d->Status();
  if (!FileMatches(d->fileMask)) {
    d->Fail(ecNoMatchingFiles);
    return;
  }
  d->Status();
  if (const int error = d->file.Open(d->fileMask); error != 0) {
    d->Fail(-error);
    return;
  }
  if (const int error = d->file.Size(d->fileSize); error != 0) {
    d->Fail(-error);
    return;
  }
  d->Status();

  d->sending = true;
  d->atEnd = false;
  d->writtenConnection = connect(&d->link, &SerialLink::BytesWritten, this, [this] { d->Pump(); });
  d->drainedConnection = connect(&d->link, &SerialLink::Drained, this, [this] { d->Pump(); });
  d->lineConnection = connect(&d->link, &SerialLink::LineError, this, [this] {
    if (d->sending) d->Fail(ecLineFailed);
  });
  d->statusTimer.start();
  d->deadline.start();
  d->Pump();
}

bool TAsciiProtocol::InProgress() const {
  return d->inProgress;
}

qint64 TAsciiProtocol::BytesTransmitted() const {
  if (!d->sending) return d->bytesGone;
  return std::max<qint64>(0, d->bytesPut - d->link.OutBuffUsed());
}

qint64 TAsciiProtocol::FileSize() const {
  return d->fileSize;
}
