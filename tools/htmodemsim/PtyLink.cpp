/*
 * Opens a pseudo-terminal pair and publishes its slave side through a symbolic link. The
 * constructor either finishes with both descriptors open and the link in place, or closes what it
 * opened and throws. Drop() closes the descriptors but leaves the link; Unplug(), which the
 * destructor also runs, removes the link first.
 */
#include "PtyLink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

TPtyLink::TPtyLink(std::string linkPath) : m_linkPath(std::move(linkPath)) {
  m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_master < 0) throw SystemError("posix_openpt");
  if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
    // Built before close(), which may overwrite errno. The destructor does not run when a
    // constructor throws, so each failure path closes the descriptors itself.
    const auto error = SystemError("grantpt/unlockpt");
    ::close(m_master);
    throw error;
  }
  char name[128] = {};
  if (::ptsname_r(m_master, name, sizeof name) != 0) {
    const auto error = SystemError("ptsname");
    ::close(m_master);
    throw error;
  }
  m_slaveName = name;
  m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_slave < 0) {
    const auto error = SystemError("open " + m_slaveName);
    ::close(m_master);
    throw error;
  }
  termios raw{};
  ::tcgetattr(m_slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(m_slave, TCSANOW, &raw);
  ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);

  // lstat() looks at the link itself, so a leftover link is replaced even if its target is gone.
  struct stat existing {};
  if (::lstat(m_linkPath.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
    ::close(m_slave);
    ::close(m_master);
    throw std::runtime_error(m_linkPath + " exists and is not a symbolic link");
  }
  // Linked under a temporary name and renamed, so a client never sees the path missing.
  const std::string temporary = m_linkPath + ".new" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  if (::symlink(m_slaveName.c_str(), temporary.c_str()) != 0 ||
      ::rename(temporary.c_str(), m_linkPath.c_str()) != 0) {
    const auto error = SystemError("link " + m_linkPath);
    ::unlink(temporary.c_str());
    ::close(m_slave);
    ::close(m_master);
    throw error;
  }
  m_linked = true;
}

TPtyLink::~TPtyLink() {
  Unplug();
}

void TPtyLink::Unplug() {
  if (m_linked) {
    m_linked = false;
    char target[256] = {};
    // readlink() adds no terminator, so the length bounds the string; on failure it is -1 and the
    // path is left alone.
    const ssize_t length = ::readlink(m_linkPath.c_str(), target, sizeof target - 1);
    // Another simulator may have taken the path over since; its link stays.
    if (length > 0 && m_slaveName == std::string(target, static_cast<std::size_t>(length))) {
      ::unlink(m_linkPath.c_str());
    }
  }
  Drop();
}

void TPtyLink::Drop() {
  // The -1 marks make a second call do nothing, as when the destructor follows Unplug().
  if (m_slave >= 0) ::close(m_slave);
  if (m_master >= 0) ::close(m_master);
  m_slave = -1;
  m_master = -1;
}
