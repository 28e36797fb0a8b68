/*
 * Sorts a failed open into a few causes and words each one twice: as a full message with the
 * system's reason, and as a short sentence without it. ClassifyOpenFailure yields the cause and
 * reason that the text functions take. They keep no state, and both switch over the same enum, so
 * a new cause needs a case in each or it gets the general text.
 */
#include "modem/SerialErrors.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "modem/LineAddress.h"
#include "modem/PortChoice.h"

namespace {

// A link whose host gave no words of its own.
const QString DefaultRetryAdvice = QStringLiteral("try again");

}  // namespace

TOpenFailureInfo ClassifyOpenFailure(QSerialPort::SerialPortError error, const QString& portReason,
                                     const QString& device) {
  switch (error) {
    case QSerialPort::DeviceNotFoundError:
      return {TOpenFailure::NotFound, portReason};
    case QSerialPort::PermissionError: {
      const QByteArray path = device.toLocal8Bit();
      // errno is read only after access() has failed, so a stale value cannot count. Any other
      // outcome, even a failure for another reason, is taken as a port in use.
      if (::access(path.constData(), R_OK | W_OK) != 0 && errno == EACCES) {
        return {TOpenFailure::PermissionDenied, QString::fromLocal8Bit(std::strerror(EACCES))};
      }
      return {TOpenFailure::Busy, QString::fromLocal8Bit(std::strerror(EBUSY))};
    }
    default:
      break;
  }
  // A node whose hardware has gone (a pulled adapter still held elsewhere, a UART that is not
  // there) opens with an input/output error: for the user, the device is not there.
  for (const int gone : {EIO, ENXIO, ENODEV}) {
    // The match is by text: portReason has to be strerror's wording in the current locale,
    // otherwise the failure ends up as Other.
    if (portReason == QString::fromLocal8Bit(std::strerror(gone)))
      return {TOpenFailure::NotFound, portReason};
  }
  return {TOpenFailure::Other, portReason};
}

QString OpenFailureMessage(const TLineAddress& line, TOpenFailure failure, const QString& osReason,
                           const QString& retryAdvice) {
  const QString port = line.Title();
  switch (failure) {
    case TOpenFailure::NotFound:
      // One arg call fills all five places in a single pass, so a "%2" inside a title or reason is
      // not taken for a placeholder.
      return QStringLiteral(
                 "%1: cannot open: %2. The device is not there: plug the modem's adapter in and "
                 "%3, or name the modem's port for %4 in %5 (see man htflash).")
          .arg(port, osReason, retryAdvice.isEmpty() ? DefaultRetryAdvice : retryAdvice, line.Name,
               PortSettingsPath());
    case TOpenFailure::PermissionDenied:
      return QStringLiteral(
                 "%1: cannot open: %2. Your user must be in the group that owns the device, "
                 "usually dialout (sudo usermod -aG dialout $USER, then log in again).")
          .arg(port, osReason);
    case TOpenFailure::Busy:
      return QStringLiteral("%1: cannot open: the port is in use by another program (%2).")
          .arg(port, osReason);
    case TOpenFailure::Other:
      // There is no default label, so a compiler that checks switches can point out an enumerator
      // without a case.
      break;
  }
  return QStringLiteral("%1: cannot open: %2.").arg(port, osReason);
}

QString OpenFailureSummary(const TLineAddress& line, TOpenFailure failure) {
  const QString port = line.Title();
  switch (failure) {
    case TOpenFailure::NotFound:
      return QStringLiteral("%1 does not exist.").arg(port);
    case TOpenFailure::PermissionDenied:
      return QStringLiteral("No permission to open %1.").arg(port);
    case TOpenFailure::Busy:
      return QStringLiteral("%1 is in use by another program.").arg(port);
    case TOpenFailure::Other:
      break;
  }
  return QStringLiteral("%1 cannot be opened.").arg(port);
}
