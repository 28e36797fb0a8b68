#pragma once

// The capture of one port's line: what passed each way, when, and what the utility was doing
// meanwhile. One JSON object a line (doc/capture-format.md): a header, then one record for each
// thing that happened, in the order of their times.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>
#include <map>
#include <optional>
#include <string>
#include <string_view>

inline constexpr char CaptureFormatName[] = "htflash-capture";
inline constexpr int CaptureVersion = 1;

// What a reader takes: a longer line or file is refused, not read in part.
inline constexpr qsizetype MaxCaptureLine = 64 * 1024;
inline constexpr qint64 MaxCaptureFile = 64 * 1024 * 1024;
// Bytes of the line in one tx or rx record at most: longer runs are split, so that a record
// stays well within MaxCaptureLine whatever its bytes (each takes at most 6 characters).
inline constexpr qsizetype CaptureChunk = 4096;

enum class TCaptureKind {
  Open,           // the line opened, with its settings
  OpenFailed,     // the line did not open, and why
  Baud,           // the bit rate changed while open
  Set,            // control lines the utility set
  Seen,           // control lines the line reported
  Confirm,        // a setting a network serial server confirmed
  Tx,             // bytes handed to the line
  Rx,             // bytes taken from the line
  Discard,        // bytes handed over but not yet sent were thrown away
  Close,          // the utility closed the line
  Fail,           // the line failed while open: pulled, hung up, connection lost
  Upload,         // an upload of a release image begins
  UploadDiffers,  // the upload leaves the image: its bytes stand in tx records from here
  UploadEnd,      // the upload ended
  Step,           // the utility entered a step
  Log,            // the utility wrote a log row
  Lost,           // records the writer could not keep
  End,            // the capture was closed whole
};

// The record's name in the file ("tx", "upload-end", ...), and back.
std::string_view CaptureKindName(TCaptureKind kind);
std::optional<TCaptureKind> CaptureKindFromName(std::string_view name);

// An image of the release, as the header names it and an upload refers to it.
struct TCaptureImage {
  QString model;
  qint64 size = 0;
  QByteArray sha256;  // lower-case hexadecimal

  bool operator==(const TCaptureImage&) const = default;
};

struct TCaptureHeader {
  int version = CaptureVersion;
  QString utility;   // the utility's version
  QString started;   // the wall clock at time 0: UTC, ISO 8601 with milliseconds
  QString port;      // as the utility names the port (COM1, a device, an address)
  QString lineKind;  // the kind of line: tty, rfc2217, tcp, ...
  QString address;   // the device or the server's address
  QString driver;    // the device's driver, where the system tells
  QString release;   // the identification text the release is made for
  QString language;  // the language of its messages
  std::map<QString, TCaptureImage> images;  // "boot", "main": those the release carries

  bool operator==(const TCaptureHeader&) const = default;
};

// One record. Which fields a kind uses is said beside each; the others stay empty.
struct TCaptureRecord {
  TCaptureKind kind = TCaptureKind::End;
  qint64 time = 0;  // microseconds since the capture started, on the monotonic clock

  QByteArray data;  // tx, rx
  QString device;   // open, open-failed
  QString reason;   // open-failed, fail, lost
  // open (all), baud (baud alone)
  int baud = 0;
  int dataBits = 8;
  QString parity;
  int stopBits = 1;
  QString flow;
  // set, seen: dtr, rts, cts, dsr, dcd, ri, as far as they were set or reported
  std::map<QString, bool> lines;
  QString what, value;  // confirm
  // discard: bytes thrown away; close: bytes dropped unsent; lost: records lost;
  // upload-differs: the first byte that differs; upload-end: bytes handed over in all
  qint64 count = 0;
  // upload: the image's name, size and digest; upload-end: the digest of what was handed over
  // and whether it is the image's own from its start (`same`)
  QString image;
  qint64 size = 0;
  QByteArray sha256;
  bool same = false;
  int step = 0;  // step
  int row = -1;  // log: the catalogue's row, -1 for a line of its own
  QString text;  // step: the step's name; log: the row as written
  // end: the outcome of the last flash on the port, as the utility recorded it; empty when
  // no flash began there
  QJsonObject outcome;

  bool operator==(const TCaptureRecord&) const = default;
};

// The control lines a record may name, in the order they are written.
inline constexpr const char* CaptureControlLines[] = {"dtr", "rts", "cts", "dsr", "dcd", "ri"};

// The header and a record as one line of the file, its line end included.
QByteArray EncodeCaptureHeader(const TCaptureHeader& header);
QByteArray EncodeCaptureRecord(const TCaptureRecord& record);

// Bytes of the line as a person reads them: printable ASCII as it is, \r \n \t \\ and \xHH
// for everything else.
std::string VisibleBytes(std::string_view bytes);
QString VisibleBytes(const QByteArray& bytes);
// Outside text (a log row, a reason) with its control characters made visible the same way.
QString VisibleText(const QString& text);
