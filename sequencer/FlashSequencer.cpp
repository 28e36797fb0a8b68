#include "sequencer/FlashSequencer.h"

#include "sequencer/SequencerHost.h"

TFlashSequencer::TFlashSequencer(TSequencerHost& host, SerialLink& link, TUpload& upload)
    : m_host(host), m_link(link), m_upload(upload) {}

void TFlashSequencer::Timer1Timer() {}
void TFlashSequencer::ResetForShow() {
  FlashStep = 0;
  Modem.ModemsFound = 0;
  Modem.TargetPort = 0;
  Modem.PortPresent = {};
  Modem.PortFlashable = {};
  Modem.PortInBootLoader = {};
  Modem.CountryCheckDone = 0;
}
void TFlashSequencer::ResetForStartOver() {
  ResetForShow();
  Modem.CountryMismatch = 0;
}
