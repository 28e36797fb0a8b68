#pragma once

#include <QByteArray>
#include <array>
#include <cstdint>

// Per-port results of the probe, indexed by COM number 1 to 4 (entry 0 unused).
using TPortFlags = std::array<std::uint8_t, 5>;

// What the modem operations read and write between themselves and the sequencer.
// The main window owns one; FormShow and "&Start Over" reset parts of it.
struct TModemState {
  TPortFlags PortPresent{};
  TPortFlags PortFlashable{};
  TPortFlags PortInBootLoader{};
  std::uint8_t ModemsFound = 0;
  std::uint8_t TargetPort = 0;
  std::uint16_t ProbedPort = 0;
  std::uint8_t CountryCheckDone = 0;
  std::uint8_t CountryMismatch = 0;
  std::uint8_t BootLoaderAnswered = 0;
  // The answer to the last start command after an upload, as WaitForAnswer numbered it in
  // "OK^Starting^Corrupt"; 0 for none.
  std::uint8_t StartCodeAnswer = 0;
  QByteArray CountryCode;
  // The country code the modem answered in the last country check; empty when it answered
  // none (also when a release made for US/Canada alone took it without one).
  QByteArray CountryMatched;
  // What the modem on COMn answered to ATI3 at detection, as it sent it (see AnswerText), and
  // whether it was asked at all: a modem that answered AT is asked, and may then say nothing.
  std::array<QByteArray, 5> Identification{};
  TPortFlags IdentificationAsked{};
  // What the boot loader last answered to ATI0 (its models), as one line: the echo left out,
  // line ends and other control characters as single spaces. Empty until it was asked.
  QByteArray BootLoaderAnswer;
};

// What the operations need of the payload trailer.
struct TModemTargets {
  QByteArray Ati3Response;
  QByteArray BootModel;
  QByteArray MainModel;
  bool IgnoreModel = false;
  std::array<bool, 50> AllowedCountries{};
};
