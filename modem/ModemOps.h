#pragma once

#include "modem/ModemHost.h"
#include "modem/ModemState.h"

class SerialLink;

// Everything one modem operation works with: the port, the shared results, what the payload
// expects of the modem, and the window.
struct TModemContext {
  SerialLink& Link;
  TModemState& State;
  const TModemTargets& Targets;
  TModemHost& Host;
};

// Detection of COMn (n = 1 to 4). In every outcome ends with FlashStep := n + 1, the timer
// started and the port closed, in that order.
void ProbePort(TModemContext& c, int n);

// The flashing dialogue with the modem on TargetPort.
// Sets CountryCheckDone and CountryMismatch. False when the port could not be used, so the
// modem was never asked: "Could not open COM port -- aborting." is logged, the reason is on
// standard error, and the flash is to end without refusing the modem.
bool CheckCountry(TModemContext& c);
void RefuseModem(TModemContext& c);
bool EnterBootLoader(TModemContext& c);
// Also keeps the boot loader's whole answer to ATI0 in BootLoaderAnswer (not asked, and left
// empty, when the release ignores the model).
bool CheckUpdateNeeded(TModemContext& c, int image);
// Asks the boot loader on TargetPort ATI0 for its answer alone, into BootLoaderAnswer: for a
// release that ignores the model, whose flash otherwise never asks, and to tell a modem from
// the one a record was made for. Throws ESerialError when the port cannot be used.
void AskBootLoaderModels(TModemContext& c);
bool StartHexProgramming(TModemContext& c);
bool StartModemCode(TModemContext& c);
bool RewriteNvramTemplates(TModemContext& c);
