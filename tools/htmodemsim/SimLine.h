#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

// The simulator's end of the serial line, whatever carries it: a pseudo-terminal, a socket
// that a virtual machine's UART connects to, or a serial device of this machine.
class TSimLine {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~TSimLine() = default;

  // What is printed once the line is in place: "PATH -> WHAT".
  virtual std::string Announcement() const = 0;
  // The descriptor that carries the bytes; -1 while no peer is connected and once dropped.
  virtual int DataFd() const = 0;
  // A descriptor to watch for a peer that connects (-1 when there is none to watch), and what
  // to do when it is ready.
  virtual int ListenFd() const { return -1; }
  virtual void Accept() {}
  // The peer closed its end: the line waits for the next one.
  virtual void PeerGone() {}
  // When a line without a peer looks for one again (empty: it does not, or it has one), and
  // the look itself.
  virtual std::optional<Clock::time_point> RetryAt() const { return std::nullopt; }
  virtual void Retry(Clock::time_point) {}
  // The line goes dead: the client's reads and writes fail, or go nowhere, from now on.
  virtual void Drop() = 0;
  // The line goes dead and its device goes away.
  virtual void Unplug() { Drop(); }
};

// What a line's set-up throws when a system call fails: the call and the system's reason.
inline std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}
