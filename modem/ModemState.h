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
  // Set by CheckCountry when TargetPort could not be opened (cleared at the start of each
  // check). The check has then logged "Could not open COM port -- aborting.", set FlashStep
  // to 99 and started the timer: the modem was never asked, so it must not be refused, and
  // step 21 must leave FlashStep as it is.
  std::uint8_t PortOpenFailed = 0;
  // Set by CheckCountry when the target port could not be opened: the modem was never asked,
  // so it is not refused and the flash ends at the closing step.
  std::uint8_t CountryPortFailed = 0;
  QByteArray CountryCode;
};

// What the operations need of the payload trailer.
struct TModemTargets {
  QByteArray Ati3Response;
  QByteArray BootModel;
  QByteArray MainModel;
  bool IgnoreModel = false;
  std::array<bool, 50> AllowedCountries{};
};
