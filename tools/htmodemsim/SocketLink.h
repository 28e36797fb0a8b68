#pragma once

#include <sys/types.h>

#include <string>

#include "SimLine.h"

// A Unix stream socket listening at a path of the caller's choice, for a virtual machine's
// UART to connect to (QEMU: -chardev socket,path=PATH). One peer at a time carries the line;
// when it goes away the socket waits for the next, as a modem waits for its cable to be
// plugged in again. A stale socket at the path is replaced; anything else there is refused.
class TSocketLink final : public TSimLine {
 public:
  // Throws std::runtime_error with the reason.
  explicit TSocketLink(std::string path);
  ~TSocketLink() override;
  TSocketLink(const TSocketLink&) = delete;
  TSocketLink& operator=(const TSocketLink&) = delete;

  std::string Announcement() const override { return m_path + " -> unix socket"; }
  int DataFd() const override { return m_peer; }
  int ListenFd() const override { return m_peer < 0 ? m_listen : -1; }
  void Accept() override;
  void PeerGone() override;
  // The peer is cut off and no other is taken.
  void Drop() override;

 private:
  void Unlink();

  std::string m_path;
  int m_listen = -1;
  int m_peer = -1;
  ino_t m_inode = 0;  // of the socket this link bound, so only that one is removed
};
