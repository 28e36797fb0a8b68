#pragma once

#include <sys/types.h>

#include <QString>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>

// One open file of the payload operations. Every failure that the operations do not expect
// raises EInOutError with a text naming the file; the operating system's reason goes to
// standard error.
class TFile {
 public:
  TFile() = default;
  TFile(TFile&& other) noexcept;
  TFile& operator=(TFile&& other) noexcept;
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  ~TFile();

  // Opens an existing file for reading.
  static TFile OpenRead(const QString& path);
  // As OpenRead, but a file that cannot be opened gives no file and its errno in `error`.
  static std::optional<TFile> TryOpenRead(const QString& path, int* error = nullptr);
  // Creates or truncates a file for writing. A symbolic link at the name is never followed:
  // the link's target stays untouched and the creation fails.
  static TFile Create(const QString& path);

  // Up to `count` bytes; 0 at the end of the file.
  std::size_t Read(void* buffer, std::size_t count);
  // All `count` bytes, or EInOutError.
  void WriteAll(const void* buffer, std::size_t count);
  // lseek; false when the position is refused (before the start of the file).
  bool Seek(std::int64_t offset, int whence);
  std::int64_t Position();
  std::int64_t Size();
  // The last-write time.
  struct timespec ModificationTime();
  void SetModificationTime(const struct timespec& time);
  // Closing reports a failed final write, so finished work files close through here.
  void Close();

  bool IsOpen() const { return m_fd >= 0; }
  const QString& Path() const { return m_path; }

 private:
  TFile(int fd, const QString& path) : m_fd(fd), m_path(path) {}
  int m_fd = -1;
  QString m_path;
};

// Changes the mode bits of a plain file at `path` (never through a link, never a non-file);
// failures are ignored.
void ChangeFileMode(const QString& path, const std::function<mode_t(mode_t)>& mode);

// Makes the missing directories of `path`, each private (0700), as the utility's own folders
// (and the base folders above them it is the first to need) should be. A folder is made only
// inside a folder of the user the program runs as: run as root with a user's HOME, it would
// otherwise leave folders in that home the user cannot use. Empty, or why not.
QString MakePrivateDirectories(const QByteArray& path);

// Raises EInOutError with the text "<what> <path>: <the system's reason>", which also goes to
// standard error.
[[noreturn]] void ThrowInOutError(const QString& what, const QString& path, int error);

// FAT packed local date and time (date in the high 16 bits): the form of stream headers.
std::uint32_t FatDateTimeFromTime(std::time_t time);
// Empty when the packed value names no valid date and time.
std::optional<std::time_t> TimeFromFatDateTime(std::uint32_t packed);
