#pragma once

#include <QString>
#include <cstdint>

#include "messages/LogSink.h"

// What the payload operations may change in the window: the log, the sequencer's step, and
// the caption of the column head over the port lines (Label6).
class TPayloadHost : public virtual TLogSink {
 public:
  virtual void SetFlashStep(std::uint16_t step) = 0;
  // A host without the heading has nothing to show.
  virtual void SetModelHeading(const QString& /*caption*/) {}
};
