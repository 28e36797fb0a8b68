#pragma once

#include <QSerialPort>
#include <QString>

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

// What a person does to try a port again: press the window's "Start Over", or run the command
// again (depot mode). The window's way unless told otherwise.
enum class TTryAgain { StartOver, RunAgain };
void SetTryAgain(TTryAgain way);

// The line for standard error: the port, its device, the operating system's reason and, where
// it helps, what the user can do.
QString OpenFailureMessage(int comNumber, const QString& device, TOpenFailure failure,
                           const QString& osReason);

// The text of the exception for the error box.
QString OpenFailureSummary(int comNumber, const QString& device, TOpenFailure failure);
