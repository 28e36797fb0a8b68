#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// What plays the modem at the simulator's end of the line: the simulated modem, or a capture
// replayed. The caller moves the bytes between it and the line and keeps its times.
class TSimModem {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~TSimModem() = default;

  // Takes bytes up to the end or up to the one where reading stops (see Stalled); returns how
  // many it took.
  virtual std::size_t Receive(std::string_view bytes, Clock::time_point now) = 0;
  // The modem reads nothing now; a stall that has run its time ends here. StallEnd: when the
  // running stall ends, if it ends.
  virtual bool Stalled(Clock::time_point now) = 0;
  virtual std::optional<Clock::time_point> StallEnd() const = 0;
  // Runs what is due at `now`; NextDeadline: when something is due next.
  virtual void OnTime(Clock::time_point now) = 0;
  virtual std::optional<Clock::time_point> NextDeadline() const = 0;
  // Text waits on the line at `now`, unread only because this process has not read it yet.
  virtual void NoteWaitingText(Clock::time_point /*now*/) {}

  // What is to be sent to the client; taken by the caller.
  virtual std::string TakeOutput() = 0;
  // The line is to go dead now: the caller ends it, then says so with NoteDropped. Unplugs: its
  // device goes with it; ReplugAfter: it comes back that much later.
  virtual bool WantsDrop() const = 0;
  virtual bool Unplugs() const = 0;
  virtual std::optional<std::chrono::milliseconds> ReplugAfter() const = 0;
  virtual void NoteDropped(Clock::time_point now) = 0;
  // The line is back after an unplug, at `where`.
  virtual void NotePlugged(const std::string& where, Clock::time_point now) = 0;
};
