#include "modem/TickClock.h"

#include <chrono>

namespace {

// Milliseconds of the monotonic clock, cut to the 31 bits of the waits' counter. The start
// is arbitrary, as it is for the counter the waits were written against.
class TSteadyTickClock final : public TTickClock {
 public:
  std::uint32_t Milliseconds() const override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return static_cast<std::uint32_t>(ms) & TickCounterMask;
  }
};

}  // namespace

const TTickClock& SystemTickClock() {
  static const TSteadyTickClock clock;
  return clock;
}
