/*
 * Starting a raw line sends nothing to the server; it only tells the operator which settings the
 * server must already have, naming line and speed.
 */
#include "modem/ServerProtocol.h"

#include "messages/Diagnostics.h"

TRawLine::TRawLine(TLinePacing& pacing, QString name)
    : TServerProtocol(pacing), m_name(std::move(name)) {}

void TRawLine::Start(std::int32_t baud, Clock::time_point) {
  Diagnose(QStringLiteral("%1: a raw TCP port takes no line settings: the server itself must be "
                          "set to %2 bit/s, 8 data bits, no parity, 1 stop bit and hardware flow "
                          "control.")
               .arg(m_name, QString::number(baud)));
}
