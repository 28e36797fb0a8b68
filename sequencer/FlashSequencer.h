#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>

#include "modem/ModemOps.h"
#include "modem/ModemState.h"
#include "modem/PortChoice.h"
#include "payload/Extraction.h"
#include "payload/Release.h"
#include "payload/Trailer.h"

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
  // Whether the flash in hand has so far ended well: the last image sent took ("No RX data
  // timeout" was not the verdict) and the modem started its code after it. False from
  // "&FLASH!" until an image has been sent and checked.
  bool FlashSucceeded = false;

 private:
  TModemContext ModemContext();
  TPayloadSource PayloadSource() const;
  // Sets the next step and starts the timer: the last action of a step that leads on.
  void Advance(std::uint16_t next);
  void LockControls();
  // The port of the ticked box; a later ticked box overrides an earlier one.
  std::uint8_t TickedPort() const;
  void LogRow(int row);
  int ReadVerdict();
  // A modem found in its boot loader passes the country check through the record of the
  // flash that left it there, when that record vouches for it.
  bool PassByRecord();
  // The record of this flash, written once before the boot loader is first entered.
  void RecordFlash();
  // The record goes once the flash has ended well: every verdict successful and the modem's
  // code started.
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
  // The flash in hand: when its modem's country was checked, whether its record is written,
  // whether every verdict read so far was "Program was successful", and whether the last start
  // command started the modem's code.
  QDateTime m_countryChecked;
  bool m_recordWritten = false;
  bool m_verdictsGood = true;
  bool m_codeStarted = false;
};
