#pragma once

#include <QString>
#include <cstdint>

#include "messages/LogSink.h"

// What the payload operations show: the log, and the caption of the column head over the port
// lines. They return their results to the sequencer, which leads on.
class TPayloadHost : public virtual TLogSink {
 public:
  // A host without the heading has nothing to show.
  virtual void SetModelHeading(const QString& /*caption*/) {}
};
