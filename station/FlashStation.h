#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

#include "modem/AsciiProtocol.h"
#include "modem/LineAddress.h"
#include "modem/ModemOps.h"
#include "modem/SerialLink.h"
#include "modem/Upload.h"
#include "sequencer/FlashOutcome.h"
#include "sequencer/FlashSequencer.h"
#include "services/FlashRecordStore.h"
#include "services/LineCaptures.h"
#include "services/ModemManagerGuard.h"

class TPortCaptures;
class TSequencerHost;
struct TCaptureHeader;

// One port's flash from detection to the clean-up after a stop: the serial link, the
// plain-text sender over it, the sequencer with the upload it drives, the records of flashes in
// progress, the guard that keeps ModemManager off the ports, and the 200 ms step timer that
// runs the steps. The window and depot mode each hold one and give it a face, the host
// interface through which the steps show what they do and ask what a person decides. A host
// calls the station (show, start, flash, stop) and hears from it when detection has ended and
// when the flash has ended; it never drives the parts.
class TFlashStation : public QObject, public TStepTimer {
  Q_OBJECT

  // The captures of the lines outlive the link, whose last closing they note.
  std::unique_ptr<TPortCaptures> m_captures;

 public:
  explicit TFlashStation(TSequencerHost& host);
  ~TFlashStation() override;
  TFlashStation(const TFlashStation&) = delete;
  TFlashStation& operator=(const TFlashStation&) = delete;

  // The parts, for those who look in (tests, benchmarks); hosts go through the calls below.
  SerialLink Link;
  TAsciiProtocol Protocol;
  // The sequencer is built before the upload it drives (it only keeps a reference to it), so
  // the upload can be handed the sequencer's DebugMode.
  TFlashSequencer Sequencer;
  TUpload Upload;
  TFlashRecordStore Records;
  TModemManagerGuard Guard;
  QTimer Timer;

  // How a handler that fails is reported, the host's way: the step of each tick, and the
  // transfer's and the line's events (progress, end, error, received characters, a text
  // trigger), each run by `run`. A step that fails stops the timer first: the station halts
  // at it.
  using THandlerRunner = std::function<void(const std::function<void()>& handler)>;
  void RouteEvents(THandlerRunner run);
  // The transfer's and the line's events as they reach the upload.
  void ProtocolStatus(std::uint16_t options) { Upload.ApdProtocol1ProtocolStatus(options); }
  void ProtocolFinish(std::int32_t code) { Upload.ApdProtocol1ProtocolFinish(code); }
  void ProtocolError(std::int32_t code) { Upload.ApdProtocol1ProtocolError(code); }
  void TriggerAvail(std::uint16_t count) { Upload.ApdComPort1TriggerAvail(count); }
  void TriggerData(std::uint16_t handle) { Upload.ApdComPort1TriggerData(handle); }
  // The station drives COM `com` alone, on `line`: detection chooses no ports and passes the
  // other COM numbers' probes over.
  void DriveOnly(int com, const TLineAddress& line);
  // A dry run: a flash that has passed the country check ends where it would enter the boot
  // loader.
  void StopBeforeBootLoader();
  // Keeps a capture of each port's line the station opens from now on, at `site` (see
  // PortCaptures.h); given before the station runs.
  void KeepCaptures(const TCaptureSite& site);
  // The release's images as a check made before the run found them (the program's check at
  // its start): the captures' headers name their digests.
  void TakeReleaseCheck(const TCheckedRelease& checked);

  // The program file whose release is flashed, and whether debug mode was asked for (once
  // asked, it stays for the run); the host's answer to ReadCommandLine.
  void TakeCommandLine(const QString& ownPath, bool debugMode);

  // The window is shown: the state of detection and of the flash goes back to its start.
  void Show();
  // Detection from its first step, at the timer's next tick.
  void StartDetection();
  // "&Start Over": the state goes back to its start, and detection begins again.
  void StartOver();
  // "&FLASH!": the flashing phase from its first step.
  void BeginFlash();
  // The timer's tick: the step that is due. Does nothing once stopped, or while a step runs.
  void Tick();
  // The run is ending (the window closes, a stop signal): every wait returns at once, no step
  // runs any more, the guard lets its request go, and the flash counts as stopped. Ended
  // follows once a step in hand has returned (at once between steps), unless it was said
  // already.
  void Stop();
  bool Stopped() const { return Link.Stopped(); }
  // "&Quit": the port is closed before the window.
  void ClosePort();
  // Once the event loop has ended after a stop: the port closed (its lock released) and the
  // work files removed, as the next start would.
  void CleanUpAfterStop();

  // The step timer. It does not start once the station is stopped.
  void StartTimer() override;
  void StopTimer() override;

  // What the host shows of the run.
  // Detection has ended: the ports found wait for the person's choice.
  bool DetectionDone() const;
  // From the boot loader's "Prog HEX" until the upload's end event the modem holds no working
  // code: the upload steps stay current for exactly that time.
  bool ImageBeingSent() const;
  // The image the upload sends or sent last: 1 (boot) or 2 (main).
  int ImageInUpload() const { return Upload.UploadImage; }
  // The current step's number, for a record of the run.
  std::uint16_t Step() const { return Sequencer.FlashStep; }
  const TModemState& Modem() const { return Sequencer.Modem; }
  const TTrailerFields& Trailer() const { return Sequencer.Trailer; }
  const TFlashOutcome& Outcome() const { return Sequencer.Outcome; }
  // The modem's country came from the record of an unfinished flash, not from the modem.
  bool CountryFromRecord() const { return Sequencer.CountryFromRecord; }
  TPayloadSource ReleaseSource() const { return Sequencer.PayloadSource(); }
  // The images of the release as the flash checked them; checked now where it did not.
  TCheckedRelease CheckedRelease() const;

  // The modem on the flashed port asked again once it has restarted (the host asks for it
  // after a flash that ended well).
  TRestartCheck CheckAfterRestart();

 signals:
  // Detection has ended with a modem to flash: the station waits for BeginFlash.
  void DetectionEnded();
  // The run has ended: after its closing step (the flash's end, or a detection that found no
  // modem), a refused modem, a stop, or a dry run's stop before the boot loader. Said once per
  // start; `outcome` is the flash's record.
  void Ended(const TFlashOutcome& outcome);
  // The step timer was started (a step's last action, a button, an upload's end).
  void TimerStarted();

 private:
  void SayEnded();
  // What a capture's header says of the release: as far as the trailer and a check tell.
  void ReleaseFacts(TCaptureHeader& header) const;

  TSequencerHost& m_host;
  TCheckedRelease m_releaseCheck;
  THandlerRunner m_run;
  int m_onlyPort = 0;
  bool m_stopBeforeBootLoader = false;
  bool m_endSaid = false;
};
