#pragma once

#include <QString>
#include <functional>

#include "messages/OutsideText.h"

// What the window does not say but support needs: the operating system's reasons, which
// image of a release is damaged and where, why a modem was refused. Each line goes to
// standard error (UTF-8, flushed at once) and to the sink the application registers, its
// support log, as one line (see OneLine).
void Diagnose(const QString& line);

// The operating system's reason for the error number `error` ("No such file or directory").
QString SystemReason(int error);

// The sink that also receives every diagnostic line; an empty function removes it.
using TDiagnosticSink = std::function<void(const QString& line)>;
void SetDiagnosticSink(TDiagnosticSink sink);
