#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <cstdint>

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

// The state machine of detection and flashing: one step per tick of the window's timer.
// Every step stops the timer first, sets the next FlashStep and starts the timer last.
class TFlashSequencer {
 public:
  TFlashSequencer(TSequencerHost& host, SerialLink& link, TUpload& upload);

  // Runs the step of the current FlashStep; a value without a step does nothing.
  void Timer1Timer();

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

  // The line failed while the flash ran (the link's LineError); the host passes it on.
  void NoteLineFailure(const QString& reason);
  // The program is stopped from outside while a flash runs.
  void NoteStopped();
  // The flash in hand took the modem's country from the record of an unfinished flash (the
  // person agreed to it), not from the modem.
  bool CountryFromRecord = false;

 private:
  TModemContext ModemContext();
  TPayloadSource PayloadSource() const;
  // Sets the next step and starts the timer: the last action of a step that leads on.
  void Advance(std::uint16_t next);
  void LockControls();
  // The port of the ticked box; a later ticked box overrides an earlier one.
  std::uint8_t TickedPort() const;
  void LogRow(int row);
  // The boot loader's verdict on the image just sent, logged as the window logs it.
  TImageVerdict ReadVerdict();
  // After an upload's end: what went over the line, the loader's verdict, the pause, and the
  // start command with what it answered.
  void VerdictAndStart(int image, std::chrono::milliseconds pause);
  // The boot code is current: the start command goes out without its answer being awaited,
  // and what the modem says in the pause behind it still counts.
  void StartCodeUnawaited();
  // The modem answered the start command with "Starting": it runs its code and is no longer
  // in its boot loader, so entering the loader again takes the command.
  void CodeStarted();
  // An extraction or expansion that ended the flash found the release damaged.
  void NoteReleaseCheck();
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

  void Step0();
  void StepProbe(int port);
  void Step5();
  void Step20();
  void Step21();
  void Step22();
  void Step24();
  void Step25();
  void Step30();
  void Step40();
  void Step50();
  void Step52();
  void Step54();
  void Step55();
  void Step60();
  void Step70();
  void Step90();
  void Step95();
  void Step99();

  TSequencerHost& m_host;
  SerialLink& m_link;
  TUpload& m_upload;
  // Set while a step runs. A tick that arrives meanwhile (a timer started by a late event
  // during one of the step's waits) must not start a second step inside the first.
  bool m_stepRunning = false;
  // The flash in hand: when its modem's country was checked, and whether its record is
  // written.
  QDateTime m_countryChecked;
  bool m_recordWritten = false;
};
