#pragma once

#include <QByteArray>
#include <QString>

// Texts that come from the payload trailer or the modem are single-byte Windows-1252.
QString FromWindows1252(const QByteArray& bytes);
