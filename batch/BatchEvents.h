#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include "sequencer/FlashOutcome.h"

// The record of depot mode: one JSON object per event of a port, one line each. A port's own
// process writes them to its standard output; the run that started it reads them, shows them
// to people on standard error and, with --json, passes them on unchanged.
//
//   {"event":"log","port":"COM1","device":"/dev/ttyUSB0","time":"...Z","step":21,"text":"..."}
//   {"event":"progress",...,"step":30,"image":"boot","sent":4096,"total":51234}
//   {"event":"result",...,"result":"verified","reason":"...","duration":71.2, ...}
namespace BatchEvent {

inline constexpr char Log[] = "log";
inline constexpr char Progress[] = "progress";
inline constexpr char Result[] = "result";

// The results a port can end with.
inline constexpr char Verified[] = "verified";
inline constexpr char Unverified[] = "unverified";
inline constexpr char Refused[] = "refused";
inline constexpr char NoModem[] = "no modem";
inline constexpr char NotFlashable[] = "not flashable";
inline constexpr char Failed[] = "failed";
// A dry run's result for a modem that a real run would flash.
inline constexpr char Ready[] = "ready";

// An event of `kind` on the port `label` (its device `device`), stamped with the time now.
QJsonObject Make(const char* kind, const QString& label, const QString& device);
// One line of JSON, with its line end.
QByteArray Line(const QJsonObject& event);
// The line for people of a log or result event: the port in front, then what happened.
QString Human(const QJsonObject& event);

// "SIGINT" and the like.
QString SignalName(int signal);

// Per image what was done: "boot" and "main", each with needed (true, false, or null while
// the boot loader was not asked), sent, sent_whole, bytes, size, seconds, verdict and the
// answer to the start command that followed ("start").
QJsonObject Images(const TFlashOutcome& outcome);

// What went wrong, for a flash that Judge() found failed; in people's words.
QString FailureReason(const TFlashOutcome& outcome);

}  // namespace BatchEvent
