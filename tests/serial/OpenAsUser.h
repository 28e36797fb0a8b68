#pragma once

// Opening a serial device as another user, for the tests of permissions and exclusive access:
// the test program runs itself again as nobody, and main() hands over to RunOpenChild().
//
//   int main(int argc, char** argv) {
//     QCoreApplication app(argc, argv);
//     if (const auto status = RunOpenChild()) return *status;
//     ...
//   }

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cerrno>
#include <optional>
#include <vector>

#include "modem/SerialLink.h"

inline constexpr const char* ChildOpenVariable = "HT_TEST_OPEN_AS_CHILD";
inline constexpr const char* ChildRawOpenVariable = "HT_TEST_RAW_OPEN_AS_CHILD";
inline constexpr uid_t NobodyId = 65534;
// The child's exit code when the link refused to open (its reason is on standard error).
inline constexpr int LinkRefused = 3;

struct TChildResult {
  int exitCode = -1;
  QString standardError;
};

// Runs this test program again as nobody with the given supplementary groups, trying to open
// `device` through a SerialLink (`viaLink`: exit code 0 or LinkRefused) or with a plain
// open(2) as any other program would (exit code 0 or the error number).
inline TChildResult OpenAsNobody(const QString& device, bool viaLink,
                                 std::vector<gid_t> groups = {}) {
  // The build tree may be closed to other users: the child runs from a copy in a directory
  // everyone may enter.
  QTemporaryDir dir;
  const QString program = dir.filePath(QStringLiteral("child"));
  if (!QFile::copy(QCoreApplication::applicationFilePath(), program) ||
      ::chmod(QFile::encodeName(dir.path()).constData(), 0755) != 0 ||
      ::chmod(QFile::encodeName(program).constData(), 0755) != 0) {
    return {-1, QStringLiteral("cannot copy the test program")};
  }
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(viaLink ? ChildOpenVariable : ChildRawOpenVariable, device);
  child.setProcessEnvironment(env);
  child.setWorkingDirectory(dir.path());
  child.setChildProcessModifier([groups] {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(NobodyId) != 0 ||
        ::setuid(NobodyId) != 0) {
      ::_exit(97);
    }
  });
  child.start(program, {});
  // The child opens one port and ends; the bound catches a hang, and is wide because in the
  // UART harness's guest, under plain emulation on a busy host, a program's start alone has
  // taken half a minute.
  if (!child.waitForFinished(120000)) return {-1, child.errorString()};
  return {child.exitCode(), QString::fromLocal8Bit(child.readAllStandardError())};
}

// The child's work, when this run of the program is one; nothing otherwise.
inline std::optional<int> RunOpenChild() {
  if (const QByteArray device = qgetenv(ChildRawOpenVariable); !device.isEmpty()) {
    const int fd = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }
  if (const QByteArray device = qgetenv(ChildOpenVariable); !device.isEmpty()) {
    qputenv("HTFLASH_COM1", device);
    SerialLink link;
    try {
      link.SetOpen(true);
    } catch (const ESerialError&) {
      return LinkRefused;
    }
    return 0;
  }
  return std::nullopt;
}
