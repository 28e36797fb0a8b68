#pragma once

#include <QString>
#include <cstdint>

#include "messages/LogSink.h"

// What the modem operations show, and the refusal they ask for: the log, the port lines and
// their tick boxes, the progress gauge, the quit button, and the refusal's sound and box. The
// operations return their results to the sequencer, which leads on; a host that has nothing to
// show a call's way leaves it alone.
class TModemHost : public virtual TLogSink {
 public:
  // The line of text beside port `port` that says what the probe found there.
  virtual void SetPortCaption(int /*port*/, const QString& /*caption*/) {}
  // Ticks port `port`'s box for flashing as a click would, so its handler runs.
  virtual void TickPortBox(int /*port*/) {}

  // The progress gauge of the image being sent; the host clamps the progress between 0 and the
  // maximum.
  virtual void SetGaugeMax(std::int32_t /*max*/) {}
  virtual void SetGaugeProgress(std::int64_t /*progress*/) {}
  virtual void EnableQuit() {}

  // The refusal of an unsuitable modem: the warning sound, a modal error box, the sound's file
  // removed, and the end of the run (a host with a window closes it, which ends the program).
  virtual void PlayWarningSound() {}
  virtual void ShowErrorBox(const QString& /*title*/, const QString& /*text*/) {}
  virtual void RemoveSoundFile() {}
  virtual void EndAfterRefusal() {}
};
