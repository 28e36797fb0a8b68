#pragma once

#include <cstdint>

// The millisecond counter of all waits: milliseconds since an arbitrary start, kept to 31 bits
// (it wraps from 0x7FFFFFFF to 0). Tests place it near its wrap.
class TTickClock {
 public:
  virtual ~TTickClock() = default;
  virtual std::uint32_t Milliseconds() const = 0;
};

// The monotonic clock of the machine, reduced to 31 bits.
const TTickClock& SystemTickClock();

inline constexpr std::uint32_t TickCounterMask = 0x7FFFFFFFu;
inline constexpr std::uint32_t MillisecondsPerTick = 55;
