#pragma once

#include <QSerialPort>
#include <QString>

struct TLineAddress;

// Why a port did not open, as far as the user can do something about it.
enum class TOpenFailure { NotFound, PermissionDenied, Busy, Other };

struct TOpenFailureInfo {
  TOpenFailure failure = TOpenFailure::Other;
  QString osReason;
};

// Sorts the port's error after a failed open. A refused lock (another program holds the port)
// and a refused device node both come back as a permission error; the device's access bits
// tell them apart.
TOpenFailureInfo ClassifyOpenFailure(QSerialPort::SerialPortError error, const QString& portReason,
                                     const QString& device);

// The line for standard error: the port, its line, the operating system's reason and, where
// it helps, what the user can do; a device that is not there is tried again as `retryAdvice`
// says (the host's words: "press \"Start Over\"").
QString OpenFailureMessage(const TLineAddress& line, TOpenFailure failure, const QString& osReason,
                           const QString& retryAdvice = {});

// The text of the exception for the error box.
QString OpenFailureSummary(const TLineAddress& line, TOpenFailure failure);
