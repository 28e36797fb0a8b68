#pragma once

#include <QByteArray>
#include <QString>

// Texts that come from the payload trailer or the modem are single-byte Windows-1252.
QString FromWindows1252(const QByteArray& bytes);

// A control character (C0, DEL or C1): it would act on a terminal, or break a line, where a
// text from outside is shown.
inline bool IsControlCharacter(QChar c) {
  const char16_t u = c.unicode();
  return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}
