#pragma once

#include <QString>
#include <functional>

// What the window does not say but support needs: the operating system's reasons, which
// image of a release is damaged and where, why a modem was refused. Each line goes to
// standard error (UTF-8, flushed at once) and to the sink the application registers, its
// support log.
void Diagnose(const QString& line);

// `text` as one line: a line break or another control character inside it (from a device
// name, a file name, a modem's answer) is shown as \n, \r, \xHH or \uHHHH, so a line that
// standard error or the support log shows is one line of the program and can forge no other.
QString OneLine(const QString& text);

// The operating system's reason for the error number `error` ("No such file or directory").
QString SystemReason(int error);

// The sink that also receives every diagnostic line; an empty function removes it.
using TDiagnosticSink = std::function<void(const QString& line)>;
void SetDiagnosticSink(TDiagnosticSink sink);
