#include <QByteArray>
#include <QString>
#include <chrono>

#include "messages/Codepage.h"
#include "messages/MessageTable.h"
#include "modem/ModemDialogue.h"
#include "modem/ModemOps.h"
#include "modem/SerialLink.h"

using namespace std::chrono_literals;
using namespace ModemDialogue;

namespace {

constexpr auto PauseBeforeOpen = 300ms;
constexpr auto PauseAfterBootPrompt = 100ms;
constexpr auto PauseBeforeIdentification = 100ms;
// The settings rewrite at a flash's end resets the modem; it takes its time to come up again.
constexpr auto PauseForRestart = 3000ms;
// A modem just restarted may miss the first attention command.
constexpr int RestartAttentionTries = 3;

constexpr auto AttentionTimeout = Ticks(36);
constexpr auto IdentificationTimeout = Ticks(36);
// The rest of the identification's line comes with it, not later.
constexpr auto LineRestTimeout = Ticks(2);

// The exchange with the port; a port that cannot be opened or fails on the way throws
// ESerialError out of it.
void Identify(TModemContext& c, int n) {
  TModemState& s = c.State;
  c.Link.SetOpen(true);
  c.Link.SendString(AttentionCommand);
  switch (Await(c.Link, AttentionAnswers, AttentionTimeout)) {
    case 1:
      c.Host.LogEvent(RowWithPort(c.Link, RowDevicePresent, n));
      s.PortPresent[n] = 1;
      break;
    case 2:
      // The boot loader answered: it holds the modem until told to start the modem code.
      c.Host.LogEvent(RowWithPort(c.Link, RowInFlashMode, n));
      Pause(c.Link, PauseAfterBootPrompt);
      c.Link.SendString(StartCodeCommand);
      switch (Await(c.Link, DetectionStartAnswers, StartCodeTimeout)) {
        case 1:
          s.PortPresent[n] = 1;
          Pause(c.Link, PauseWhileCodeStarts);
          break;
        case 2:
          s.PortPresent[n] = 1;
          s.PortInBootLoader[n] = 1;
          c.Host.LogEvent(MessageText(RowCodeCorruptOnPort));
          break;
        case 3:
          s.PortPresent[n] = 1;
          s.PortInBootLoader[n] = 1;
          c.Host.LogEvent(MessageText(RowCodeMissingOnPort));
          break;
        default:
          break;
      }
      break;
    default:
      c.Host.LogEvent(RowWithPort(c.Link, RowNoDevice, n));
      c.Host.SetPortCaption(n, MessageText(RowNoModemFound));
      s.PortPresent[n] = 0;
      break;
  }

  Pause(c.Link, PauseBeforeIdentification);
  // A modem left in its boot loader answers the identification with its prompt; it is
  // flashable all the same.
  const QByteArray identifyAnswers = c.Targets.Ati3Response + BootPromptAnswer;
  if (s.PortPresent[n] != 1) return;

  c.Link.SendString(IdentifyCommand);
  s.IdentificationAsked[n] = 1;
  const int known = Await(c.Link, identifyAnswers, IdentificationTimeout);
  QByteArray taken = c.Link.LastWaitTaken();
  if (known == 1) {
    // The wait ends where the expected text ends; what the modem says of itself may go on.
    Await(c.Link, LineEnd, LineRestTimeout);
    taken += c.Link.LastWaitTaken();
  }
  s.Identification[n] = ModemDialogue::AnswerText(taken, IdentifyCommand);
  if (known == 0) {
    c.Host.SetPortCaption(
        n, MessageText(RowNotA) + FromWindows1252(c.Targets.Ati3Response) + QLatin1Char('.'));
    s.PortPresent[n] = 0;
    return;
  }
  c.Host.SetPortCaption(n, FromWindows1252(c.Targets.Ati3Response) + MessageText(RowModemFound));
  ++s.ModemsFound;
  c.Host.TickPortBox(n);
  s.PortFlashable[n] = 1;
}

}  // namespace

void ProbePort(TModemContext& c, int n) {
  c.State.ProbedPort = static_cast<std::uint16_t>(n);
  c.Link.SetComNumber(n);
  Pause(c.Link, PauseBeforeOpen);
  try {
    Identify(c, n);
  } catch (const ESerialError&) {
    // The port is missing, busy or failed; its reason is on standard error already. The flags
    // keep whatever the exchange had set before.
    c.Host.SetPortCaption(n, MessageText(RowNoModemFound));
  }
}

TRestartCheck CheckRestartedModem(TModemContext& c, int n) {
  TRestartCheck check;
  Pause(c.Link, PauseForRestart);
  if (c.Link.Stopped()) return check;
  c.Link.SetComNumber(n);
  try {
    c.Link.SetOpen(true);
    check.Opened = true;
    // Asked as the detection asks it: a boot loader that answers is told to start the modem
    // code (a flash that found the main code current leaves the modem there), then the running
    // modem names itself.
    for (int i = 0; i < RestartAttentionTries && check.Attention == 0 && !c.Link.Stopped(); ++i) {
      c.Link.SendString(AttentionCommand);
      check.Attention = Await(c.Link, AttentionAnswers, AttentionTimeout);
    }
    if (check.Attention == 2) {
      Pause(c.Link, PauseAfterBootPrompt);
      c.Link.SendString(StartCodeCommand);
      check.Started = Await(c.Link, DetectionStartAnswers, StartCodeTimeout);
      if (check.Started == 1) Pause(c.Link, PauseWhileCodeStarts);
    }
    if (check.Attention != 0 && check.Started == 1) {
      Pause(c.Link, PauseBeforeIdentification);
      c.Link.SendString(IdentifyCommand);
      check.Identified = Await(c.Link, c.Targets.Ati3Response, IdentificationTimeout) != 0;
      QByteArray taken = c.Link.LastWaitTaken();
      if (check.Identified) {
        // The wait ends at the text it looks for; the rest of the modem's line follows.
        Await(c.Link, LineEnd, LineRestTimeout);
        taken += c.Link.LastWaitTaken();
      }
      check.Identification = ModemDialogue::AnswerText(taken, IdentifyCommand);
    }
  } catch (const ESerialError& e) {
    check.Opened = false;
    check.OpenFailure = QString::fromLocal8Bit(e.what());
  }
  c.Link.SetOpen(false);
  return check;
}
