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
void CheckCountry(TModemContext& c);
void RefuseModem(TModemContext& c);
bool EnterBootLoader(TModemContext& c);
bool CheckUpdateNeeded(TModemContext& c, int image);
bool StartHexProgramming(TModemContext& c);
bool StartModemCode(TModemContext& c);
bool RewriteNvramTemplates(TModemContext& c);
