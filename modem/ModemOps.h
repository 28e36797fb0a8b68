#pragma once

#include <QByteArray>
#include <QString>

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

// Detection of COMn (n = 1 to 4). Leaves the port as the exchange left it (open, unless it
// failed): the sequencer leads on to the next port first, then closes it.
void ProbePort(TModemContext& c, int n);

// The modem on COMn asked again once it has restarted after a flash: its answer to AT (1 "OK",
// 2 the boot loader's prompt, 0 none, after a few tries), the boot loader's answer to the start
// command where it answered (1 the code starts, 2 corrupt, 3 missing, 0 none; 1 when not
// asked), and what the running modem says to ATI3. The port is closed again afterwards.
struct TRestartCheck {
  bool Opened = false;
  QString OpenFailure;  // why the port did not open again
  int Attention = 0;
  int Started = 1;
  bool Identified = false;  // the answer to ATI3 holds the release's identification text
  QByteArray Identification;
};
TRestartCheck CheckRestartedModem(TModemContext& c, int n);

// The flashing dialogue with the modem on TargetPort.
// Sets CountryCheckDone and CountryMismatch. False when the port could not be used, so the
// modem was never asked: "Could not open COM port -- aborting." is logged, the reason is on
// standard error, and the flash is to end without refusing the modem.
bool CheckCountry(TModemContext& c);
void RefuseModem(TModemContext& c);
// What the refusal's box says.
QString ModemRefusalText();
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
// The boot loader's word on the image just sent, logged: "Program was successful", "No RX data
// timeout", "ERROR" in place of either (Error, also when a verdict follows it in the wait's
// time: the verdict then counts), or nothing (None).
enum class TVerdictAnswer { None, Programmed, NotProgrammed, Error };
TVerdictAnswer AwaitVerdict(TModemContext& c);
// The start command without its answer awaited (the boot code is current): the pause behind it
// stays as long as it is, and whether the modem said it starts its code in it.
bool StartModemCodeUnawaited(TModemContext& c);
bool RewriteNvramTemplates(TModemContext& c);
