#pragma once

#include <QString>

#include "modem/ModemHost.h"
#include "payload/PayloadHost.h"
#include "sequencer/FlashRecords.h"

// Everything the sequencer's steps change in the window, besides what the modem and payload
// operations change themselves.
class TSequencerHost : public TModemHost, public TPayloadHost {
 public:
  // Sets the sequencer's OwnPath and DebugMode from the command line.
  virtual void ReadCommandLine() = 0;
  // Enables "&FLASH!" iff a box is ticked and FlashStep is above 4.
  virtual void UpdateFlashButton() = 0;
  virtual void SetQuitEnabled(bool enabled) = 0;
  virtual void SetFlashEnabled(bool enabled) = 0;
  virtual void SetStartOverEnabled(bool enabled) = 0;
  virtual void SetBoxEnabled(int port, bool enabled) = 0;
  virtual bool BoxTicked(int port) const = 0;
  // Label9 "Flash Progress:" and Gauge1.
  virtual void SetProgressVisible(bool visible) = 0;
  // What the port line of COMn shows when pointed at: the device chosen for it and what is
  // known of it. A host without port lines has nothing to show.
  virtual void SetPortToolTip(int /*port*/, const QString& /*text*/) {}
  // A modem in its boot loader on COMn, whose country `record` vouches for: whether the person
  // (or, without one, the command line) agrees to finish it through that record. A host that
  // cannot ask does not agree.
  virtual bool FinishThroughRecord(int /*port*/, const TFlashRecord& /*record*/) { return false; }
};
