#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <ratio>

#include "messages/MessageTable.h"
#include "modem/SerialLink.h"

// Pieces shared by the probe and the boot-loader steps: pauses in milliseconds, answer
// time-outs in the serial link's 55 ms ticks, and the composition of log lines and captions.
namespace ModemDialogue {

using Ticks = std::chrono::duration<int, std::ratio<55, 1000>>;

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
