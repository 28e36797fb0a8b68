#include "capture/CaptureWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// The writer wakes when this much is queued, and at the latest WriteInterval after the first
// record of a batch: a capture of a run that ends by a crash then lacks no more than its last
// moments. With nothing queued it sleeps until something is (a long upload whose bytes are
// the image's own queues almost nothing, and costs the writer no wake-ups).
constexpr qsizetype WakeSize = 64 * 1024;
constexpr auto WriteInterval = std::chrono::milliseconds(250);

}  // namespace

struct TCaptureWriter::TShared {
  TShared(int descriptor, TLimits l) : fd(descriptor), limits(l) {}

  const int fd;
  const TLimits limits;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable written;
  QByteArray queue;
  qint64 taken = 0;   // bytes taken into the queue since the start
  qint64 done = 0;    // of those, written or given up on
  qint64 wanted = 0;  // a Flush waits until `done` reaches this
  bool stopping = false;
  bool finished = false;  // the thread wrote its last and closed the file
  QString error;
};

TCaptureWriter::TCaptureWriter(int fd, TLimits limits)
    : m_shared(std::make_shared<TShared>(fd, limits)) {
  std::thread([shared = m_shared] { Run(shared); }).detach();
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
  std::unique_lock lock(m_shared->mutex);
  m_shared->stopping = true;
  m_shared->wake.notify_one();
  m_shared->written.wait_for(lock, FileWait, [this] { return m_shared->finished; });
}

TCaptureWriter::TAppend TCaptureWriter::Append(const QByteArray& line, bool closing) {
  TShared& s = *m_shared;
  bool wake = false;
  {
    const std::lock_guard lock(s.mutex);
    if (!s.error.isEmpty() || s.stopping) return TAppend::Failed;
    const qint64 room = closing ? ClosingRoom : 0;
    const qint64 size = line.size();
    if (s.taken + size > s.limits.file + room) return TAppend::FileFull;
    if (s.queue.size() + size > s.limits.queue + room) return TAppend::QueueFull;
    // The first record of a batch starts the writer's interval.
    wake = s.queue.isEmpty();
    s.queue += line;
    s.taken += size;
    wake = wake || s.queue.size() >= WakeSize;
  }
  if (wake) s.wake.notify_one();
  return TAppend::Taken;
}

bool TCaptureWriter::Flush() {
  TShared& s = *m_shared;
  std::unique_lock lock(s.mutex);
  s.wanted = s.taken;
  s.wake.notify_one();
  return s.written.wait_for(lock, FileWait, [&s] {
    return s.done >= s.wanted || !s.error.isEmpty();
  }) && s.error.isEmpty();
}

QString TCaptureWriter::Error() const {
  const std::lock_guard lock(m_shared->mutex);
  return m_shared->error;
}

void TCaptureWriter::Run(const std::shared_ptr<TShared>& shared) {
  TShared& s = *shared;
  std::unique_lock lock(s.mutex);
  const auto due = [&s] { return s.stopping || s.queue.size() >= WakeSize || s.wanted > s.done; };
  for (;;) {
    s.wake.wait(lock, [&s, &due] { return due() || !s.queue.isEmpty(); });
    s.wake.wait_for(lock, WriteInterval, due);
    const bool last = s.stopping;
    const QByteArray batch = std::exchange(s.queue, {});
    const bool failed = !s.error.isEmpty();
    lock.unlock();

    QString error;
    for (qsizetype at = 0; at < batch.size() && !failed;) {
      const ssize_t wrote = ::write(s.fd, batch.constData() + at, std::size_t(batch.size() - at));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        error = QString::fromLocal8Bit(std::strerror(wrote < 0 ? errno : ENOSPC));
        break;
      }
      at += wrote;
    }

    lock.lock();
    // After a failure nothing more reaches the file: what is queued counts as given up on.
    s.done += batch.size();
    if (!error.isEmpty() && s.error.isEmpty()) s.error = error;
    if (last) {
      ::close(s.fd);
      s.finished = true;
      s.written.notify_all();
      return;
    }
    s.written.notify_all();
  }
}
