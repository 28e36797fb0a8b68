#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <ctime>
#include <optional>

// What htpack reads and writes. Inputs are plain files only: a pipe or device could block or
// never end. An output appears whole or not at all, and only where the user named it.
//
// A reason (`why`) reads on from the file's name: ": No such file or directory",
// " is a pipe, not a plain file".

// The whole of the plain file at `path`, at most `limit` bytes; empty, with the reason in
// `why`, otherwise.
std::optional<QByteArray> ReadPlainFile(const QString& path, qint64 limit, QString* why);

// True when both names lead to one existing file (also through links).
bool SameFile(const QString& a, const QString& b);

// A new file for `target`, written under a temporary name in the target's folder and renamed
// into place by Commit. Until then the target is untouched; a failure, an early return or a
// stopping signal (SIGINT, SIGTERM, SIGHUP) removes the temporary file. A target that exists
// and is no plain file (a directory, a device, a pipe, a socket, a symbolic link) is refused
// and left as it is.
class TSafeOutput {
 public:
  // `mode` is narrowed by the umask.
  static std::optional<TSafeOutput> Open(const QString& target, mode_t mode, QString* why);
  // Why `target` cannot be replaced by a plain file, or nothing when it can.
  static std::optional<QString> TargetFault(const QString& target);

  TSafeOutput(TSafeOutput&& other) noexcept;
  TSafeOutput& operator=(TSafeOutput&&) = delete;
  TSafeOutput(const TSafeOutput&) = delete;
  TSafeOutput& operator=(const TSafeOutput&) = delete;
  ~TSafeOutput();

  bool Write(const void* data, std::size_t size, QString* why);
  bool SetModificationTime(std::time_t time, QString* why);
  // Flushes the file to the disk, renames it to the target and flushes the folder. Without
  // `replace`, a target that exists by then is left as it is and the commit fails.
  bool Commit(QString* why, bool replace = true);

 private:
  TSafeOutput(int fd, QByteArray temporary, QByteArray target, mode_t mode);
  void Discard();

  int m_fd = -1;
  QByteArray m_temporary;
  QByteArray m_target;
  mode_t m_mode = 0;
};
