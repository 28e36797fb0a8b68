#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <ratio>

#include "messages/MessageTable.h"
#include "modem/SerialLink.h"

// The dialogue with the modem and its boot loader, as the probe and the boot-loader steps hold
// it: the commands and the answers each wait looks out for ("^" between the answers of one
// wait, numbered from 1 as WaitForAnswer numbers them), the waits and pauses both share (each
// other pause and time-out beside the one operation that has it), and the composition of log
// lines. Pauses are in milliseconds, answer time-outs in the serial link's 55 ms ticks.
namespace ModemDialogue {

using Ticks = std::chrono::duration<int, std::ratio<55, 1000>>;

inline const QByteArray AttentionCommand = "AT\r";
// The modem's command interpreter, or its boot loader's prompt.
inline const QByteArray AttentionAnswers = "OK^Boot>";
inline const QByteArray IdentifyCommand = "ATI3\r";
// A modem left in its boot loader answers the identification with its prompt.
inline const QByteArray BootPromptAnswer = "^Boot>";
inline const QByteArray CountryCommand = "ATY14\r";
inline const QByteArray BootCommand = "ATGBOOT5\r";
inline const QByteArray BootCommandAnswers = "ERROR^Boot>";
inline const QByteArray ModelCommand = "ATI0\r";
// Followed by the model the release's image is for.
inline const QByteArray ModelAnswersHead = "ERROR^";
inline const QByteArray ProgrammingCommand = "AT{A}\r";
inline const QByteArray ProgrammingAnswers = "ERROR^Prog HEX";
inline const QByteArray StartCodeCommand = "ATGM\r";
// The boot loader's answers to the start command at detection, and after an image.
inline const QByteArray DetectionStartAnswers = "Starting Modem Code^Corrupt^Missing";
inline const QByteArray ImageStartAnswers = "OK^Starting^Corrupt";
// What the modem says once it starts its code, also when the answer is not awaited.
inline const QByteArray StartingAnswer = "Starting";
// The boot loader's verdict on an image; the second list also tells "ERROR" from silence.
inline const QByteArray VerdictAnswers = "Program was successful^No RX data timeout";
inline const QByteArray VerdictOrErrorAnswers = "Program was successful^No RX data timeout^ERROR";
// Rewrites the settings templates 0 and 1 and resets the modem.
inline const QByteArray RewriteCommand = "AT&F1S0=0&W&F2S0=0&W1YZ\r";
// The end of an answer's line.
inline const QByteArray LineEnd = "\r";

// How long the boot loader may take to answer the start command, and how long the modem's
// code takes to start once it has said so.
inline constexpr auto StartCodeTimeout = Ticks(72);
inline constexpr auto PauseWhileCodeStarts = std::chrono::milliseconds(800);

inline void Pause(SerialLink& link, std::chrono::milliseconds pause) {
  link.WaitMs(static_cast<std::uint16_t>(pause.count()));
}

inline int Await(SerialLink& link, const QByteArray& answerList, Ticks timeout) {
  return link.WaitForAnswer(answerList, timeout.count());
}

// The modem's answer to `command` as it sent it, from what a wait took: the echo of the
// command, empty lines and the closing "OK" left out; the lines of an answer of several lines
// joined by "\n". Nothing else is changed.
QByteArray AnswerText(const QByteArray& taken, const QByteArray& command);

// A catalogue row followed by the port and a full stop: "... on COM" + "3."; a port shown by
// its address takes the place of the row's closing "COM" with it.
QString RowWithPort(const SerialLink& link, int row, int port);

}  // namespace ModemDialogue
