#pragma once

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// How much a capture's writer holds at most.
struct TCaptureLimits {
  qint64 queue = 4 * 1024 * 1024;  // bytes waiting to be written
  qint64 file = 32 * 1024 * 1024;  // bytes of the whole file
};

// Writes a capture's lines to its file on a thread of its own, so that the line never waits
// for a disk: a caller only appends to a queue in memory. The queue and the file are bounded;
// what does not fit is refused (the caller counts it), never waited for.
class TCaptureWriter {
 public:
  using TLimits = TCaptureLimits;
  // Room kept beyond both limits for the records that close a capture (what was lost, the end).
  static constexpr qint64 ClosingRoom = 4096;

  // Writes into `fd`, which it takes over and closes.
  explicit TCaptureWriter(int fd, TLimits limits = TLimits());
  // A new file at `path`, readable by its owner alone; an existing name (a link included) is
  // refused. Null, with the system's reason in `why`, when it cannot be made.
  static std::unique_ptr<TCaptureWriter> Create(const QString& path, QString& why,
                                                TLimits limits = TLimits());
  // Writes what is queued, then closes the file.
  ~TCaptureWriter();
  TCaptureWriter(const TCaptureWriter&) = delete;
  TCaptureWriter& operator=(const TCaptureWriter&) = delete;

  enum class TAppend { Taken, QueueFull, FileFull, Failed };
  // Queues one whole line, or says why it is not taken: the queue or the file is full (a
  // closing line may use ClosingRoom beyond both), or the file can no longer be written.
  TAppend Append(const QByteArray& line, bool closing = false);
  // Returns once everything queued so far is in the file, or writing failed.
  void Flush();
  // Why the file could not be written; empty while it can.
  QString Error() const;

 private:
  void Run();
  void Stop();

  const TLimits m_limits;
  int m_fd;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_written;
  QByteArray m_queue;
  qint64 m_taken = 0;   // bytes taken into the queue since the start
  qint64 m_done = 0;    // of those, written or given up on
  qint64 m_wanted = 0;  // Flush waits until m_done reaches this
  bool m_stopping = false;
  QString m_error;
  std::thread m_thread;
};
