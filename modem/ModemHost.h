#pragma once

#include <QString>
#include <cstdint>

#include "messages/LogSink.h"

// What the modem operations may change in the window: the log, the port lines and their tick
// boxes, the sequencer's step and timer, the progress gauge, "&Quit", and the refusal. What
// only shows something does nothing unless the host has it to show; what drives the run
// (the step, the timer, the log, the refusal's box and end) every host implements.
class TModemHost : public virtual TLogSink {
 public:
  virtual void SetFlashStep(std::uint16_t step) = 0;
  virtual void StartTimer() = 0;
  virtual void StopTimer() = 0;

  // Edit1 to Edit4.
  virtual void SetPortCaption(int /*port*/, const QString& /*caption*/) {}
  // Ticks CheckBox1 to CheckBox4 as a click would, so its handler runs.
  virtual void TickPortBox(int /*port*/) {}

  // Gauge1; the window clamps the progress between 0 and the maximum.
  virtual void SetGaugeMax(std::int32_t /*max*/) {}
  virtual void SetGaugeProgress(std::int64_t /*progress*/) {}
  virtual void EnableQuit() {}

  // The refusal of an unsuitable modem: sound, a modal error box, the sound removed, and the
  // main window closed (which ends the program).
  virtual void PlayWarningSound() {}
  virtual void ShowErrorBox(const QString& title, const QString& text) = 0;
  virtual void RemoveSoundFile() {}
  virtual void CloseMainWindow() = 0;
};
