#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <mutex>

#include "services/LineCaptures.h"

// The modes of the private state directory and of every file the utility keeps in it.
inline constexpr mode_t PrivateDirectoryMode = 0700;
inline constexpr mode_t PrivateFileMode = 0600;

// The private state directory `directory` (made when missing, see MakePrivateDirectories, and
// made private again when its mode strayed), opened without following a link: its descriptor,
// or -1 with `why` when it is a symbolic link, another user's, or cannot be made. What the
// utility keeps there (records, reports) is opened relative to it.
int OpenPrivateDirectory(const QString& directory, QString& why);

// Each run of the utility keeps what it logged, with times, in a file of its own that a
// technician can send to support: every System events line and every diagnostic line (the
// reasons that only standard error shows). The files live in a private directory (0700), each
// file private too (0600), one per run; the newest runs are kept (by the time a file of the run
// was last written, its captures of the lines included, see LineCaptures.h), older ones
// removed with their captures.
//
// Nothing about the support log may stop a flash: whatever fails is said once on standard
// error, and the run goes on without it.
class TSupportLog {
 public:
  static constexpr int KeptRuns = 50;

  // Starts this run's file in `directory` (made, with its missing parents, when absent),
  // removes the files of earlier runs beyond the newest KeptRuns, and names the file on
  // standard error. A directory that is a symbolic link or belongs to another user is refused.
  explicit TSupportLog(const QString& directory);
  ~TSupportLog();
  TSupportLog(const TSupportLog&) = delete;
  TSupportLog& operator=(const TSupportLog&) = delete;

  bool IsOpen() const;
  // Empty when no file could be started.
  QString Path() const;
  // The run's name, which its file's name and its captures' begin with
  // ("htflash-20261217T222826.147Z-1234"); one of its own when no file could be started.
  QString RunName() const;

  // Appends `line` with the current local time in front. The first failure closes the log.
  void Write(const QString& line);

  // $XDG_STATE_HOME/htflash when XDG_STATE_HOME holds an absolute path, else
  // ~/.local/state/htflash.
  static QString DefaultDirectory();

 private:
  void Open(const QString& directory);
  void Prune(int directoryFd, const QByteArray& ownName);
  // Says once on standard error why the log is not written, and closes it.
  void GiveUp(const QString& where, const QString& why);

  mutable std::mutex m_mutex;
  int m_fd = -1;
  QString m_path;
  QString m_run;
  bool m_gaveUp = false;
};

// Program main holds one for the whole run: it starts the run's support log in the default
// directory and makes it receive every System events line and every diagnostic line while it
// lives. A window made without it (as the tests make theirs) writes no support log.
class TSupportLogRun {
 public:
  TSupportLogRun();
  ~TSupportLogRun();
  TSupportLogRun(const TSupportLogRun&) = delete;
  TSupportLogRun& operator=(const TSupportLogRun&) = delete;

  // Where this run's captures of its lines go: beside the log, named after the run.
  TCaptureSite CaptureSite() const;

 private:
  TSupportLog m_log;
};

// Appends `line` to this run's support log, when one is open; does nothing otherwise.
void WriteSupportLog(const QString& line);
