#pragma once

#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <QTemporaryFile>
#include <cstdio>

// What the code under test writes to standard error while this lives (the utility's log and
// the operating system's reasons go there).
class TStderrCapture {
 public:
  TStderrCapture() {
    if (!m_file.open()) return;
    std::fflush(stderr);
    m_saved = ::dup(STDERR_FILENO);
    ::dup2(m_file.handle(), STDERR_FILENO);
  }
  ~TStderrCapture() { Restore(); }
  TStderrCapture(const TStderrCapture&) = delete;
  TStderrCapture& operator=(const TStderrCapture&) = delete;

  // Ends the capture and returns what was written.
  QByteArray Take() {
    Restore();
    m_file.seek(0);
    return m_file.readAll();
  }
  QString Text() { return QString::fromLocal8Bit(Take()); }

 private:
  void Restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
    m_saved = -1;
  }
  QTemporaryFile m_file;
  int m_saved = -1;
};
