#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <memory>

// How much a capture's writer holds at most.
struct TCaptureLimits {
  qint64 queue = 4 * 1024 * 1024;  // bytes waiting to be written
  qint64 file = 32 * 1024 * 1024;  // bytes of the whole file
};

// Writes a capture's lines to its file on a thread of its own, so that the line never waits
// for a disk: a caller only appends to a queue in memory. The queue and the file are bounded;
// what does not fit is refused (the caller counts it), never waited for. Waiting for the file
// (Flush, the end) is bounded too: a disk that hangs (a network file system gone away) keeps
// nobody from finishing; the thread finishes the file by itself if the disk comes back.
class TCaptureWriter {
 public:
  using TLimits = TCaptureLimits;
  // Room kept beyond both limits for the records that close a capture (what was lost, the end).
  static constexpr qint64 ClosingRoom = 4096;
  // How long Flush and the end wait for the file at most.
  static constexpr auto FileWait = std::chrono::seconds(2);

  // Writes into `fd`, which it takes over and closes.
  explicit TCaptureWriter(int fd, TLimits limits = TLimits());
  // A new file at `path`, readable by its owner alone; an existing name (a link included) is
  // refused. Null, with the system's reason in `why`, when it cannot be made.
  static std::unique_ptr<TCaptureWriter> Create(const QString& path, QString& why,
                                                TLimits limits = TLimits());
  // Writes what is queued, then closes the file (see FileWait).
  ~TCaptureWriter();
  TCaptureWriter(const TCaptureWriter&) = delete;
  TCaptureWriter& operator=(const TCaptureWriter&) = delete;

  enum class TAppend { Taken, QueueFull, FileFull, Failed };
  // Queues one whole line, or says why it is not taken: the queue or the file is full (a
  // closing line may use ClosingRoom beyond both), or the file can no longer be written.
  TAppend Append(const QByteArray& line, bool closing = false);
  // Waits until everything queued so far is in the file (true), writing failed, or FileWait
  // passed (false).
  bool Flush();
  // Why the file could not be written; empty while it can.
  QString Error() const;

 private:
  // What the writing thread shares with its owner; it outlives the owner while a write hangs.
  struct TShared;
  static void Run(const std::shared_ptr<TShared>& shared);

  std::shared_ptr<TShared> m_shared;
};
