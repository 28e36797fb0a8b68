#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>

#include "modem/ModemOps.h"
#include "modem/ModemState.h"
#include "modem/PortChoice.h"
#include "payload/Extraction.h"
#include "payload/Release.h"
#include "payload/Trailer.h"
#include "sequencer/FlashOutcome.h"

class SerialLink;
class TFlashRecords;
class TPortGuard;
class TSequencerHost;
class TUpload;

// The step timer as the sequencer sees it: the station's 200 ms timer, which the station keeps
// stopped once its run is ending.
class TStepTimer {
 public:
  virtual ~TStepTimer() = default;
  virtual void StartTimer() = 0;
  virtual void StopTimer() = 0;
};

// The state machine of detection and flashing: one step per tick of the step timer. Every
// step stops the timer first, sets the next FlashStep and starts the timer last; the
// operations it runs return their results to it, and it leads on from them.
class TFlashSequencer {
 public:
  TFlashSequencer(TSequencerHost& host, SerialLink& link, TUpload& upload, TStepTimer& timer);

  // Runs the step of the current FlashStep; a value without a step does nothing.
  void Timer1Timer();
  // A step runs (it may wait for the modem, the event loop alive meanwhile).
  bool StepRunning() const { return m_stepRunning; }

  // FormShow's reset: FlashStep, ModemsFound, TargetPort, the port flags, CountryCheckDone.
  void ResetForShow();
  // "&Start Over"'s reset: as FormShow's, and CountryMismatch too.
  void ResetForStartOver();

  std::uint16_t FlashStep = 0;
  std::uint8_t DebugMode = 0;
  QString OwnPath;
  TModemState Modem;
  TModemTargets Targets;
  TTrailerBuffer PayloadTrailer{};
  TTrailerFields Trailer;
  TImageWork Image;
  // The images of the flash in hand, as its first extraction checked them.
  TCheckedRelease Release;
  // What the host keeps outside the run, both optional: the records of flashes in progress,
  // and the guard that keeps other programs off the ports.
  TFlashRecords* Records = nullptr;
  TPortGuard* PortGuard = nullptr;
  // What the flash in hand (or the last one) did to the modem; the rules read from it are
  // in FlashOutcome.h.
  TFlashOutcome Outcome;

  // Detection chooses no ports: COM `com` is `line`, and no other COM port has one.
  void UsePortOnly(int com, const TLineAddress& line);
  // Where the release lies, as the operations on the payload read it.
  TPayloadSource PayloadSource() const;
  // The upload of image 1 (boot) or 2 (main) has ended: its verdict is read at the next tick.
  void UploadEnded(int image);

  // The line failed while the flash ran (the link's LineError).
  void NoteLineFailure(const QString& reason);
  // The program is stopped from outside while a flash runs.
  void NoteStopped();
  // The flash in hand took the modem's country from the record of an unfinished flash (the
  // person agreed to it), not from the modem.
  bool CountryFromRecord = false;

 private:
  TModemContext ModemContext();
  // Sets the next step and starts the timer: the last action of a step that leads on.
  void Advance(std::uint16_t next);
  void LockControls();
  // The port of the ticked box; a later ticked box overrides an earlier one.
  std::uint8_t TickedPort() const;
  void LogRow(int row);
  // After an upload's end: what went over the line, the loader's verdict, the pause, and the
  // start command with what it answered.
  void VerdictAndStart(int image, std::chrono::milliseconds pause);
  // The boot code is current: the start command goes out without its answer being awaited,
  // and what the modem says in the pause behind it still counts.
  void StartCodeUnawaited();
  // The modem answered the start command with "Starting": it runs its code and is no longer
  // in its boot loader, so entering the loader again takes the command.
  void CodeStarted();
  // After an extraction or expansion: on to `next` when it succeeded, else the release is
  // damaged and the flash ends.
  void LeadOnFromRelease(bool passed, std::uint16_t next);
  // A modem found in its boot loader passes the country check through the record of the
  // flash that left it there, when that record vouches for it, the boot loader answers ATI0 as
  // the record's did, and the person agrees.
  bool PassByRecord(TModemContext& c);
  // Before the record of this flash is written: the boot loader's answer to ATI0 is known (a
  // release that ignores the model has it asked for).
  void LearnBootLoader(TModemContext& c);
  // The record of this flash, written once before its first image is programmed.
  void RecordFlash();
  // The record goes once the flash has ended and its outcome says the modem needs it no more.
  void FinishRecord();
  void ChooseComPorts();
  TPortChoice m_portChoice;
  // Set by UsePortOnly: the choice that detection keeps.
  std::optional<TPortChoice> m_onlyChoice;

  void Step0();
  void StepProbe(int port);
  void Step5();
  void Step20();
  void Step21();
  // The steps of an image, 1 (boot: steps 22, 24, 25, 30) or 2 (main: 52, 54, 55, 60): cut it
  // out of the program file, expand it, enter the boot loader and ask whether it is needed,
  // send it.
  void StepCut(int image);
  void StepExpand(int image);
  void StepReady(int image);
  void StepUpload(int image);
  void Step40();
  void Step50();
  void Step70();
  void Step90();
  void Step95();
  void Step99();

  TSequencerHost& m_host;
  SerialLink& m_link;
  TUpload& m_upload;
  TStepTimer& m_timer;
  // Set while a step runs. A tick that arrives meanwhile (a timer started by a late event
  // during one of the step's waits) must not start a second step inside the first.
  bool m_stepRunning = false;
  // The flash in hand: when its modem's country was checked, and whether its record is
  // written.
  QDateTime m_countryChecked;
  bool m_recordWritten = false;
};
