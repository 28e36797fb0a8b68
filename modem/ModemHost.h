#pragma once

#include <QString>
#include <cstdint>

#include "messages/LogSink.h"

// What the modem operations may change in the window: the log, the port lines and their tick
// boxes, the sequencer's step and timer, the progress gauge, "&Quit", and the refusal.
class TModemHost : public virtual TLogSink {
 public:
  virtual void SetFlashStep(std::uint16_t step) = 0;
  virtual void StartTimer() = 0;
  virtual void StopTimer() = 0;

  // Edit1 to Edit4.
  virtual void SetPortCaption(int port, const QString& caption) = 0;
  // Ticks CheckBox1 to CheckBox4 as a click would, so its handler runs.
  virtual void TickPortBox(int port) = 0;

  // Gauge1; the window clamps the progress between 0 and the maximum.
  virtual void SetGaugeMax(std::int32_t max) = 0;
  virtual void SetGaugeProgress(std::int64_t progress) = 0;
  virtual void EnableQuit() = 0;

  // The refusal of an unsuitable modem: sound, a modal error box, the sound removed, and the
  // main window closed (which ends the program).
  virtual void PlayWarningSound() = 0;
  virtual void ShowErrorBox(const QString& title, const QString& text) = 0;
  virtual void RemoveSoundFile() = 0;
  virtual void CloseMainWindow() = 0;
};
