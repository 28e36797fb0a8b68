#include "capture/CaptureWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace {

// The writer wakes when this much is queued, and at the latest after WriteInterval: a capture
// of a run that ends by a crash then lacks no more than its last moments.
constexpr qsizetype WakeSize = 64 * 1024;
constexpr auto WriteInterval = std::chrono::milliseconds(250);

}  // namespace

TCaptureWriter::TCaptureWriter(int fd, TLimits limits) : m_limits(limits), m_fd(fd) {
  m_thread = std::thread([this] { Run(); });
}

std::unique_ptr<TCaptureWriter> TCaptureWriter::Create(const QString& path, QString& why,
                                                       TLimits limits) {
  const int fd = ::open(QFile::encodeName(path).constData(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = QString::fromLocal8Bit(std::strerror(errno));
    return nullptr;
  }
  return std::make_unique<TCaptureWriter>(fd, limits);
}

TCaptureWriter::~TCaptureWriter() {
  Stop();
  if (m_fd >= 0) ::close(m_fd);
}

void TCaptureWriter::Stop() {
  {
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_one();
  if (m_thread.joinable()) m_thread.join();
}

TCaptureWriter::TAppend TCaptureWriter::Append(const QByteArray& line, bool closing) {
  bool wake = false;
  {
    const std::lock_guard lock(m_mutex);
    if (!m_error.isEmpty() || m_stopping) return TAppend::Failed;
    const qint64 room = closing ? ClosingRoom : 0;
    const qint64 size = line.size();
    if (m_taken + size > m_limits.file + room) return TAppend::FileFull;
    if (m_queue.size() + size > m_limits.queue + room) return TAppend::QueueFull;
    m_queue += line;
    m_taken += size;
    wake = m_queue.size() >= WakeSize;
  }
  if (wake) m_wake.notify_one();
  return TAppend::Taken;
}

void TCaptureWriter::Flush() {
  std::unique_lock lock(m_mutex);
  m_wanted = m_taken;
  m_wake.notify_one();
  m_written.wait(lock, [this] { return m_done >= m_wanted || !m_error.isEmpty(); });
}

QString TCaptureWriter::Error() const {
  const std::lock_guard lock(m_mutex);
  return m_error;
}

void TCaptureWriter::Run() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait_for(lock, WriteInterval, [this] {
      return m_stopping || m_queue.size() >= WakeSize || m_wanted > m_done;
    });
    const bool last = m_stopping;
    QByteArray batch = std::exchange(m_queue, {});
    lock.unlock();

    QString error;
    for (qsizetype at = 0; at < batch.size();) {
      const ssize_t wrote = ::write(m_fd, batch.constData() + at, std::size_t(batch.size() - at));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        error = QString::fromLocal8Bit(std::strerror(wrote < 0 ? errno : ENOSPC));
        break;
      }
      at += wrote;
    }

    lock.lock();
    m_done += batch.size();
    if (!error.isEmpty() && m_error.isEmpty()) {
      m_error = error;
      // Nothing more reaches the file: what is queued counts as given up on.
      m_done += m_queue.size();
      m_queue.clear();
    }
    m_written.notify_all();
    if (last) return;
    if (!m_error.isEmpty()) {
      // Appends are refused from now on; the thread only waits for the end.
      m_wake.wait(lock, [this] { return m_stopping; });
      return;
    }
  }
}
