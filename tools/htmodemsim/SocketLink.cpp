/*
 * Carries the line over a Unix socket with one listener and at most one peer. While a peer is
 * connected ListenFd hides the listener, so the caller's poll does not wake for a second one;
 * PeerGone exposes it again, and Drop closes both for good.
 */
#include "SocketLink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

TSocketLink::TSocketLink(std::string path) : m_path(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (m_path.empty() || m_path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long: " + m_path);
  }
  std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);

  struct stat existing {};
  // lstat does not follow links, so a symbolic link at the path is refused even when it leads to a
  // socket.
  if (::lstat(m_path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      throw std::runtime_error(m_path + " exists and is not a socket");
    }
    ::unlink(m_path.c_str());
  }
  m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_listen < 0) throw SystemError("socket");
  if (::bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listen, 1) != 0) {
    // Built before the close, which could overwrite the errno it reads.
    const auto error = SystemError("listen on " + m_path);
    ::close(m_listen);
    throw error;
  }
  if (::stat(m_path.c_str(), &existing) == 0) m_inode = existing.st_ino;
}

TSocketLink::~TSocketLink() {
  Drop();
  Unlink();
}

void TSocketLink::Accept() {
  if (m_listen < 0 || m_peer >= 0) return;
  // The listener is non-blocking, so a peer that has already left cannot hang the caller here.
  const int peer = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (peer >= 0) m_peer = peer;
}

void TSocketLink::PeerGone() {
  if (m_peer >= 0) ::close(m_peer);
  m_peer = -1;
}

void TSocketLink::Drop() {
  PeerGone();
  if (m_listen >= 0) ::close(m_listen);
  m_listen = -1;
}

void TSocketLink::Unlink() {
  struct stat current {};
  // Another simulator may have taken the path over since; its socket stays.
  if (::lstat(m_path.c_str(), &current) == 0 && S_ISSOCK(current.st_mode) &&
      current.st_ino == m_inode) {
    ::unlink(m_path.c_str());
  }
}
