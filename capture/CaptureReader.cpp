/*
 * Turns the bytes of a capture back into a header and records, and refuses the whole of it at the
 * first line that breaks a rule. ReadCaptureFile loads a plain file within the size limit and
 * hands it to ReadCapture, which cuts it into lines, parses each as JSON and gives the first to
 * ReadHeader and the others to ReadRecord. The small field readers check presence, type and range
 * and throw TRefusal, so their callers need no error paths. ReadCapture catches it and adds the
 * line's number; ReadCaptureFile adds the path. Rules that span records, such as times and the
 * order of an upload, are checked in ReadCapture's loop.
 */
#include "capture/CaptureReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The largest integer every JSON reader holds exactly.
constexpr qint64 MaxExactInteger = (qint64(1) << 53) - 1;

// Why a line is refused; thrown within the reader only, caught where the line's number is known.
struct TRefusal {
  // Its beginning decides how ReadCapture joins it to the line's number: "is ", "goes " and
  // "follows " read on as a sentence, anything else stands after a colon. A new wording has to fit
  // one of the two.
  QString why;
  bool whole = false;  // said of the file, not of one of its lines
};

// Does not return, so the code after a check may rely on what was checked.
[[noreturn]] void Refuse(const QString& why) {
  throw TRefusal{why};
}

// For a file of another format or version, where a line number would mislead: ReadCapture passes
// this text on without one.
[[noreturn]] void RefuseWhole(const QString& why) {
  throw TRefusal{why, true};
}

// A text of the file in an error: on one line, its control characters visible, not too long.
QString Outside(const QString& text) {
  constexpr qsizetype Shown = 40;
  // Cut before the escapes are made, so that none is split; the result can be longer than 40
  // characters, since one control character may become \xHH.
  const QString visible = VisibleText(text.left(Shown));
  return text.size() > Shown ? visible + QStringLiteral("...") : visible;
}

QString Quoted(const char* key) {
  return QStringLiteral("\"%1\"").arg(QLatin1String(key));
}

// A missing key is refused here; a key that holds null passes and fails at the caller's check of
// its type.
QJsonValue Field(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (value.isUndefined()) Refuse(Quoted(key) + QStringLiteral(" is missing"));
  return value;
}

qint64 Integer(const QJsonObject& object, const char* key, qint64 lowest, qint64 highest) {
  const QJsonValue value = Field(object, key);
  // Bounds up to MaxExactInteger turn into doubles without rounding, so the comparisons are exact
  // and the cast at the end cannot overflow. A 3 passes, a 3.5 fails at the floor.
  const double number = value.toDouble(std::nan(""));
  if (!value.isDouble() || std::isnan(number) || number != std::floor(number) ||
      number < double(lowest) || number > double(highest)) {
    Refuse(QStringLiteral("%1 is no whole number from %2 to %3")
               .arg(Quoted(key), QString::number(lowest), QString::number(highest)));
  }
  return qint64(number);
}

QString Text(const QJsonObject& object, const char* key) {
  const QJsonValue value = Field(object, key);
  if (!value.isString()) Refuse(Quoted(key) + QStringLiteral(" is no text"));
  return value.toString();
}

// A text a writer leaves out when it is empty.
QString OptionalText(const QJsonObject& object, const char* key) {
  // Absent and empty come out alike, but a key that is there with another type is still refused.
  return object.contains(QLatin1String(key)) ? Text(object, key) : QString();
}

bool Boolean(const QJsonObject& object, const char* key) {
  const QJsonValue value = Field(object, key);
  if (!value.isBool()) Refuse(Quoted(key) + QStringLiteral(" is neither true nor false"));
  return value.toBool();
}

QJsonObject Object(const QJsonObject& object, const char* key) {
  const QJsonValue value = Field(object, key);
  if (!value.isObject()) Refuse(Quoted(key) + QStringLiteral(" is no object"));
  return value.toObject();
}

// The line's bytes: each character is the byte of its number.
QByteArray Bytes(const QJsonObject& object, const char* key) {
  const QString text = Text(object, key);
  // The text is UTF-16, one unit for each byte meant: U+00E9 takes two bytes in the UTF-8 of the
  // file and becomes the single byte E9 here.
  QByteArray bytes(text.size(), Qt::Uninitialized);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i].unicode();
    // This catches characters beyond U+FFFF too, as both halves of a surrogate pair lie above
    // 0xFF.
    if (unit > 0xFF) {
      Refuse(QStringLiteral("%1 holds the character U+%2, which stands for no byte")
                 .arg(Quoted(key),
                      QString::number(unsigned(unit), 16).rightJustified(4, QLatin1Char('0'))));
    }
    bytes[i] = char(unit);
  }
  return bytes;
}

QByteArray Digest(const QJsonObject& object, const char* key) {
  const QString text = Text(object, key);
  // A SHA-256 has 32 bytes, hence 64 digits. Upper-case A to F is refused, so that equal digests
  // are equal byte for byte.
  bool hex = text.size() == 64;
  for (const QChar c : text) hex = hex && (c.isDigit() || (c >= u'a' && c <= u'f'));
  if (!hex) Refuse(Quoted(key) + QStringLiteral(" is no SHA-256 digest in lower-case hexadecimal"));
  return text.toLatin1();
}

TCaptureHeader ReadHeader(const QJsonObject& object) {
  // Format and version are checked before the other fields, so that a foreign file is refused as
  // such and not for the first field it happens to lack.
  if (!object.value(QLatin1String("format")).isString() ||
      object.value(QLatin1String("format")).toString() != QLatin1String(CaptureFormatName)) {
    RefuseWhole(QStringLiteral("is no capture: its first line is no %1 header")
                    .arg(QLatin1String(CaptureFormatName)));
  }
  TCaptureHeader header;
  header.version = int(Integer(object, "version", 1, std::numeric_limits<int>::max()));
  if (header.version != CaptureVersion) {
    RefuseWhole(
        QStringLiteral("is of version %1 of the capture format; this reader knows version %2")
            .arg(QString::number(header.version), QString::number(CaptureVersion)));
  }
  header.utility = Text(object, "utility");
  header.started = Text(object, "started");
  header.port = OptionalText(object, "port");
  const QJsonObject line = Object(object, "line");
  header.lineKind = Text(line, "kind");
  header.address = OptionalText(line, "address");
  header.driver = OptionalText(line, "driver");
  const QJsonObject release = Object(object, "release");
  header.release = OptionalText(release, "ident");
  header.language = OptionalText(release, "language");
  // The images may be left out altogether, but each one named must have a size and a digest; only
  // its model is optional.
  if (release.contains(QLatin1String("images"))) {
    const QJsonObject images = Object(release, "images");
    for (auto it = images.begin(); it != images.end(); ++it) {
      if (!it.value().isObject())
        Refuse(QStringLiteral("the image \"%1\" is no object").arg(Outside(it.key())));
      const QJsonObject image = it.value().toObject();
      header.images[it.key()] = {OptionalText(image, "model"),
                                 Integer(image, "size", 0, MaxExactInteger),
                                 Digest(image, "sha256")};
    }
  }
  return header;
}

// A control line the record does not name stays out of the map, which keeps "not reported" apart
// from false. Names outside CaptureControlLines are passed over.
void ReadControlLines(const QJsonObject& object, TCaptureRecord& record) {
  for (const char* name : CaptureControlLines) {
    if (object.contains(QLatin1String(name)))
      record.lines[QString::fromLatin1(name)] = Boolean(object, name);
  }
}

// Fills the fields of the record's kind and leaves the others at their defaults. Keys the kind
// does not use are ignored, not refused. The casts to int lose nothing, since Integer has checked
// the range first.
TCaptureRecord ReadRecord(const QJsonObject& object) {
  TCaptureRecord r;
  r.time = Integer(object, "t", 0, MaxExactInteger);
  const QString name = Text(object, "kind");
  const auto kind = CaptureKindFromName(name.toStdString());
  if (!kind)
    Refuse(QStringLiteral("the kind \"%1\" is unknown to version %2")
               .arg(Outside(name), QString::number(CaptureVersion)));
  r.kind = *kind;
  switch (r.kind) {
    case TCaptureKind::Open:
      r.device = Text(object, "device");
      r.baud = int(Integer(object, "baud", 1, std::numeric_limits<int>::max()));
      r.dataBits = int(Integer(object, "data_bits", 5, 8));
      r.parity = Text(object, "parity");
      r.stopBits = int(Integer(object, "stop_bits", 1, 2));
      r.flow = Text(object, "flow");
      break;
    case TCaptureKind::OpenFailed:
      r.device = Text(object, "device");
      r.reason = Text(object, "reason");
      break;
    case TCaptureKind::Baud:
      r.baud = int(Integer(object, "baud", 1, std::numeric_limits<int>::max()));
      break;
    case TCaptureKind::Set:
    case TCaptureKind::Seen:
      ReadControlLines(object, r);
      break;
    case TCaptureKind::Confirm:
      r.what = Text(object, "what");
      r.value = Text(object, "value");
      break;
    case TCaptureKind::Tx:
    case TCaptureKind::Rx:
      r.data = Bytes(object, "data");
      break;
    case TCaptureKind::Discard:
    case TCaptureKind::Close:
      r.count = Integer(object, "bytes", 0, MaxExactInteger);
      break;
    case TCaptureKind::Fail:
      r.reason = Text(object, "reason");
      break;
    case TCaptureKind::Upload:
      r.image = Text(object, "image");
      r.size = Integer(object, "size", 0, MaxExactInteger);
      r.sha256 = Digest(object, "sha256");
      break;
    case TCaptureKind::UploadDiffers:
      r.count = Integer(object, "at", 0, MaxExactInteger);
      break;
    case TCaptureKind::UploadEnd:
      r.count = Integer(object, "bytes", 0, MaxExactInteger);
      r.sha256 = Digest(object, "sha256");
      r.same = Boolean(object, "same");
      break;
    case TCaptureKind::Step:
      r.step = int(Integer(object, "step", 0, 65535));
      r.text = OptionalText(object, "name");
      break;
    case TCaptureKind::Log:
      // Leaving the key out is the only way to say -1: a written -1 is refused as below 0.
      r.row = object.contains(QLatin1String("row")) ? int(Integer(object, "row", 0, 65535)) : -1;
      r.text = Text(object, "text");
      break;
    case TCaptureKind::Lost:
      // Starts at 1, unlike the byte counts: a gap in which nothing was lost is no gap.
      r.count = Integer(object, "records", 1, MaxExactInteger);
      r.reason = Text(object, "reason");
      break;
    case TCaptureKind::End:
      if (object.contains(QLatin1String("outcome"))) r.outcome = Object(object, "outcome");
      break;
  }
  return r;
}

// An upload's records come in their order: it begins, may leave the image once, and ends; the
// byte where it left the image lies within it.
class TUploadOrder {
 public:
  // Wants every record once, in the order of the file; kinds that do not concern uploads leave the
  // state alone. An upload still open when the records stop is not refused, so a run that broke
  // off during one can be read.
  void Check(const TCaptureRecord& r) {
    switch (r.kind) {
      case TCaptureKind::Upload:
        if (m_open) Refuse(QStringLiteral("an upload begins before the last one ended"));
        m_open = true;
        // Without this a second upload would inherit the difference of the first, and its own
        // "upload-differs" would be refused as a repeat.
        m_differs = false;
        break;
      case TCaptureKind::UploadDiffers:
        if (!m_open) Refuse(QStringLiteral("\"upload-differs\" stands outside an upload"));
        if (m_differs) Refuse(QStringLiteral("the upload leaves its image twice"));
        m_differs = true;
        break;
      case TCaptureKind::UploadEnd:
        if (!m_open) Refuse(QStringLiteral("\"upload-end\" stands outside an upload"));
        // The two must be opposites: "same" true after an "upload-differs", or false without one,
        // is refused.
        if (r.same == m_differs)
          Refuse(QStringLiteral("\"same\" of \"upload-end\" disagrees with the upload's records"));
        m_open = false;
        break;
      default:
        break;
    }
  }

 private:
  bool m_open = false;
  bool m_differs = false;
};

}  // namespace

TCaptureRead ReadCapture(const QByteArray& bytes) {
  TCaptureRead result;
  if (bytes.isEmpty()) {
    result.error = QStringLiteral("is empty");
    return result;
  }
  if (bytes.size() > MaxCaptureFile) {
    result.error = QStringLiteral("is %1 bytes long; a capture is at most %2")
                       .arg(QString::number(bytes.size()), QString::number(MaxCaptureFile));
    return result;
  }
  // Built apart from the result and moved into it after the last line, so that a refusal midway
  // hands out no part of a capture.
  TCapture capture;
  TUploadOrder uploads;
  qint64 lineNumber = 0;
  qsizetype at = 0;
  bool ended = false;
  try {
    while (at < bytes.size()) {
      ++lineNumber;
      const qsizetype end = bytes.indexOf('\n', at);
      const qsizetype length = (end < 0 ? bytes.size() : end) - at;
      // The line end counts as well: 65535 bytes and their \n just fit. Checked before parsing, so
      // the parser sees no longer line.
      if (length + 1 > MaxCaptureLine)
        Refuse(QStringLiteral("is longer than %1 bytes").arg(MaxCaptureLine));
      // A last line without its \n is refused even if it would parse, since nothing shows that it
      // is all there.
      if (end < 0) Refuse(QStringLiteral("is cut short: the capture is truncated"));
      // Reached only when another line follows, so an end record in last place passes, while even
      // an empty line after it is refused.
      if (ended) Refuse(QStringLiteral("follows the end record"));
      const QByteArray line = bytes.mid(at, length);
      // Must move on before the header's `continue` below, or the first line would be read again
      // as the second.
      at = end + 1;

      QJsonParseError parsed{};
      const QJsonDocument document = QJsonDocument::fromJson(line, &parsed);
      if (parsed.error != QJsonParseError::NoError || !document.isObject()) {
        // Valid JSON that is no object, such as [1], has no parser error to quote; otherwise the
        // parser's offset is shown counted from 1.
        Refuse(parsed.error != QJsonParseError::NoError
                   ? QStringLiteral("is no JSON object: %1 at character %2")
                         .arg(parsed.errorString(), QString::number(parsed.offset + 1))
                   : QStringLiteral("is no JSON object"));
      }
      if (lineNumber == 1) {
        capture.header = ReadHeader(document.object());
        continue;
      }
      TCaptureRecord record = ReadRecord(document.object());
      // Equal times pass: a "lost" record bears the same time as the record written after it.
      if (!capture.records.empty() && record.time < capture.records.back().time) {
        Refuse(
            QStringLiteral("goes back in time: %1 microseconds after %2")
                .arg(QString::number(record.time), QString::number(capture.records.back().time)));
      }
      uploads.Check(record);
      ended = record.kind == TCaptureKind::End;
      capture.records.push_back(std::move(record));
    }
  } catch (const TRefusal& refusal) {
    // What the whole file is, or the line where reading stopped.
    if (refusal.whole) {
      result.error = refusal.why;
    } else if (refusal.why.startsWith(QLatin1String("is ")) ||
               refusal.why.startsWith(QLatin1String("goes ")) ||
               refusal.why.startsWith(QLatin1String("follows "))) {
      result.error = QStringLiteral("line %1 %2").arg(QString::number(lineNumber), refusal.why);
    } else {
      // Both values go in with one call of arg: the reason may quote text from the file, and a %1
      // in it would be filled by a second call.
      result.error = QStringLiteral("line %1: %2").arg(QString::number(lineNumber), refusal.why);
    }
    return result;
  }
  // Stays false when the records stop without an end record, or there is only a header. Outcome()
  // relies on it before it takes the last record.
  capture.complete = ended;
  result.capture = std::move(capture);
  return result;
}

QString CaptureError(const QString& subject, const QString& why) {
  return why.startsWith(QLatin1String("is ")) ? subject + u' ' + why
                                              : subject + QStringLiteral(": ") + why;
}

TCaptureRead ReadCaptureFile(const QString& path) {
  TCaptureRead result;
  const auto fail = [&](const QString& why) {
    result.error = CaptureError(path, why);
    return result;
  };
  // Without waiting on a pipe nobody writes into.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
  struct stat st {};
  QByteArray bytes;
  QString why;
  // Asks the open descriptor and not the path, so that the file checked is the file read, even if
  // the name points elsewhere by now.
  if (::fstat(fd, &st) != 0) {
    why = QString::fromLocal8Bit(std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    why = QStringLiteral("is no plain file");
  } else if (st.st_size > MaxCaptureFile) {
    why = QStringLiteral("is %1 bytes long; a capture is at most %2")
              .arg(QString::number(st.st_size), QString::number(MaxCaptureFile));
  } else {
    // Up to one byte beyond the limit: a file that grew meanwhile is refused, not read in part.
    bytes.resize(qsizetype(st.st_size) + 1);
    qsizetype got = 0;
    // A file of 10 bytes gets a buffer of 11: once 10 are read, the next read returns 0 and ends
    // the loop. If the file has grown, the buffer fills and is doubled, up to MaxCaptureFile + 1.
    // It starts with at least one byte, so doubling always gains room.
    for (;;) {
      if (got == bytes.size() && got <= MaxCaptureFile)
        bytes.resize(std::min<qsizetype>(got * 2, qsizetype(MaxCaptureFile) + 1));
      // Full and not enlarged means one byte over the limit was read; ReadCapture then refuses the
      // file by its size.
      if (got == bytes.size()) break;
      const ssize_t n = ::read(fd, bytes.data() + got, std::size_t(bytes.size() - got));
      // A signal came before any data; this is no failure of the file.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = QString::fromLocal8Bit(std::strerror(errno));
      if (n <= 0) break;
      got += n;
    }
    // Drops the unfilled tail, which would otherwise count as part of the capture.
    bytes.truncate(got);
  }
  ::close(fd);
  // The reason was put into words before the close, which may change errno.
  if (!why.isEmpty()) return fail(why);
  result = ReadCapture(bytes);
  if (!result.capture) result.error = CaptureError(path, result.error);
  return result;
}
