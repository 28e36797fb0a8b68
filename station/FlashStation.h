#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

#include "modem/AsciiProtocol.h"
#include "modem/SerialLink.h"
#include "modem/Upload.h"
#include "sequencer/FlashOutcome.h"
#include "sequencer/FlashSequencer.h"
#include "services/FlashRecordStore.h"
#include "services/ModemManagerGuard.h"

class TSequencerHost;

// One port's flash put together: the serial link, the plain-text sender over it, the
// sequencer with the upload it drives, the records of flashes in progress, the guard that
// keeps ModemManager off the ports, the 200 ms step timer, and (in the sequencer) the outcome
// of the flash. The window and depot mode each hold one. A host gives it a face, the host
// interface the sequencer and the operations call, and drives it: it connects the timer to
// its own tick and says how an event's handler that fails is reported.
class TFlashStation : public QObject {
  Q_OBJECT

 public:
  explicit TFlashStation(TSequencerHost& host);
  ~TFlashStation() override;
  TFlashStation(const TFlashStation&) = delete;
  TFlashStation& operator=(const TFlashStation&) = delete;

  SerialLink Link;
  TAsciiProtocol Protocol;
  // The sequencer is built before the upload it drives (it only keeps a reference to it), so
  // the upload can be handed the sequencer's DebugMode.
  TFlashSequencer Sequencer;
  TUpload Upload;
  TFlashRecordStore Records;
  TModemManagerGuard Guard;
  QTimer Timer;

  // The transfer's events (progress, end, error) and the line's (received characters, a text
  // trigger) go to the upload's handlers, each run by `run`: the host reports what a handler
  // throws its own way.
  using THandlerRunner = std::function<void(const std::function<void()>& handler)>;
  void RouteEvents(THandlerRunner run);

  // The first step of detection at the timer's next tick.
  void StartDetection();
  // The flashing phase from its first step ("&FLASH!").
  void BeginFlash();
  const TFlashOutcome& Outcome() const { return Sequencer.Outcome; }
  // The run is ending: every wait returns at once and no step runs any more.
  void Stop();
  // Once the event loop has ended after a stop: the port closed (its lock released) and the
  // work files removed, as the next start would.
  void CleanUpAfterStop();

 private:
  TSequencerHost& m_host;
};
