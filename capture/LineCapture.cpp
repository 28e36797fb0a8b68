/*
 * Turns what happens on a line into timed records and hands them, encoded, to a TCaptureWriter.
 * The Note methods and the two ends of an upload build records and pass them to Put, which stamps
 * the time and counts what the writer refuses. While m_upload is set, bytes that match its text
 * are only counted; from the first difference on they are recorded. Opening, discarding, closing
 * and failing end a running upload first, because a reader takes its records only in their order.
 * Finish writes the end record, and Put drops whatever comes later.
 */
#include "capture/LineCapture.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <algorithm>
#include <cstring>
#include <utility>

// While the bytes handed over are the text's own, nothing is digested: their digest is the
// text's (whole) or that of the text's beginning (cut short), made once at the end. Only an
// upload that leaves the text digests as it goes.
struct TLineCapture::TUpload {
  QByteArray text;
  QByteArray sha256;  // the text's
  // Runs on past a difference, so it is the count of "upload-end" in either case. Until then it
  // never exceeds the text's size.
  qint64 sent = 0;    // bytes handed over since it began
  bool differs = false;
  QCryptographicHash hash{QCryptographicHash::Sha256};  // from where it left the text
};

namespace {

TCaptureRecord Record(TCaptureKind kind) {
  TCaptureRecord record;
  record.kind = kind;
  return record;
}

// Put asks only after a refusal, so Taken does not occur; it is listed to complete the switch.
QString LostReason(TCaptureWriter::TAppend why) {
  switch (why) {
    case TCaptureWriter::TAppend::QueueFull:
      return QStringLiteral("the disk did not keep up");
    case TCaptureWriter::TAppend::FileFull:
      return QStringLiteral("the capture reached its size limit");
    case TCaptureWriter::TAppend::Failed:
    case TCaptureWriter::TAppend::Taken:
      break;
  }
  return QStringLiteral("the file could not be written");
}

}  // namespace

TLineCapture::TLineCapture(std::unique_ptr<TCaptureWriter> writer, TCaptureHeader header)
    : m_writer(std::move(writer)), m_start(Clock::now()) {
  // Version and start are set here whatever the caller filled in: the start has to match m_start,
  // from which the records' times count.
  header.version = CaptureVersion;
  header.started = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
  // Without a writer the object can still be used: Put and Finish return at once, and Error() says
  // why nothing is kept.
  if (!m_writer) {
    m_error = QStringLiteral("there is no file to write it into");
  } else if (m_writer->Append(EncodeCaptureHeader(header)) != TCaptureWriter::TAppend::Taken) {
    m_error = QStringLiteral("the header could not be written");
  }
}

TLineCapture::~TLineCapture() {
  Finish();
}

qint64 TLineCapture::Now() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_start).count();
}

// The time is taken at this call, so records are queued in the order of their times. A refused
// record is counted and not tried again.
void TLineCapture::Put(TCaptureRecord&& record, bool closing) {
  if (m_finished || !m_writer) return;
  record.time = Now();
  // The gap is told before the next record. If that does not fit either, the new record joins the
  // gap: after 3 losses m_unsaid becomes 4, and a later "lost" record says 4.
  if (m_unsaid > 0 && !SayLost(record.time, closing)) {
    ++m_lost;
    ++m_unsaid;
    return;
  }
  const auto taken = m_writer->Append(EncodeCaptureRecord(record), closing);
  if (taken == TCaptureWriter::TAppend::Taken) return;
  // The reason of the first loss stands for the whole gap. m_lost keeps the total, while m_unsaid
  // starts again at 0 after each gap told.
  if (m_unsaid == 0) m_lostReason = LostReason(taken);
  ++m_lost;
  ++m_unsaid;
}

// What was lost is said where the gap is, as soon as the writer takes records again.
bool TLineCapture::SayLost(qint64 time, bool closing) {
  TCaptureRecord lost = Record(TCaptureKind::Lost);
  lost.time = time;
  lost.count = m_unsaid;
  lost.reason = m_lostReason;
  // m_unsaid is cleared only once the record is queued, so that a refusal here forgets no loss.
  if (m_writer->Append(EncodeCaptureRecord(lost), closing) != TCaptureWriter::TAppend::Taken)
    return false;
  m_unsaid = 0;
  return true;
}

void TLineCapture::PutData(TCaptureKind kind, const QByteArray& bytes) {
  // 10000 bytes become records of 4096, 4096 and 1808; no bytes make no record. Each piece may be
  // lost by itself.
  for (qsizetype at = 0; at < bytes.size(); at += CaptureChunk) {
    TCaptureRecord record = Record(kind);
    record.data = bytes.mid(at, CaptureChunk);
    Put(std::move(record));
  }
}

void TLineCapture::NoteStep(int step, const QString& name) {
  // The same step may be reported repeatedly; only a change makes a record, a return to an earlier
  // step included.
  if (step == m_step) return;
  m_step = step;
  TCaptureRecord record = Record(TCaptureKind::Step);
  record.step = step;
  record.text = name;
  Put(std::move(record));
}

void TLineCapture::NoteLogRow(int row, const QString& text) {
  TCaptureRecord record = Record(TCaptureKind::Log);
  record.row = std::max(row, -1);
  record.text = text;
  Put(std::move(record));
}

void TLineCapture::BeginUpload(const QString& image, const QByteArray& text,
                               const QByteArray& sha256) {
  // A reader refuses an upload that begins inside another.
  EndUpload();
  m_upload = std::make_unique<TUpload>();
  m_upload->text = text;
  // An empty digest is computed from the text; a given one is put in lower case, as the reader
  // refuses upper case.
  m_upload->sha256 = sha256.isEmpty()
                         ? QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex()
                         : sha256.toLower();
  TCaptureRecord record = Record(TCaptureKind::Upload);
  record.image = image;
  record.size = text.size();
  record.sha256 = m_upload->sha256;
  Put(std::move(record));
}

void TLineCapture::EndUpload() {
  if (!m_upload) return;
  // Takes the upload out of m_upload, so that the next call finds none and writes no second
  // "upload-end".
  const std::unique_ptr<TUpload> upload = std::move(m_upload);
  TCaptureRecord record = Record(TCaptureKind::UploadEnd);
  record.count = upload->sent;
  record.same = !upload->differs;
  // With a text of 1000 bytes, all sent unchanged: the text's digest. Only 600 sent: the digest of
  // those 600, still with `same` true. After a difference: the digest gathered on the way.
  if (upload->differs) {
    record.sha256 = upload->hash.result().toHex();
  } else if (upload->sent == upload->text.size()) {
    record.sha256 = upload->sha256;
  } else {
    record.sha256 =
        QCryptographicHash::hash(upload->text.left(upload->sent), QCryptographicHash::Sha256)
            .toHex();
  }
  Put(std::move(record));
}

void TLineCapture::NoteOpen(const QString& device, const TCaptureSettings& settings) {
  EndUpload();
  TCaptureRecord record = Record(TCaptureKind::Open);
  record.device = device;
  record.baud = settings.baud;
  record.dataBits = settings.dataBits;
  record.parity = settings.parity;
  record.stopBits = settings.stopBits;
  record.flow = settings.flow;
  Put(std::move(record));
}

void TLineCapture::NoteOpenFailed(const QString& device, const QString& reason) {
  TCaptureRecord record = Record(TCaptureKind::OpenFailed);
  record.device = device;
  record.reason = reason;
  Put(std::move(record));
}

void TLineCapture::NoteBaud(int baud) {
  TCaptureRecord record = Record(TCaptureKind::Baud);
  record.baud = baud;
  Put(std::move(record));
}

void TLineCapture::NoteControlSet(const std::map<QString, bool>& lines) {
  PutLines(TCaptureKind::Set, lines);
}

void TLineCapture::NoteControlSeen(const std::map<QString, bool>& lines) {
  PutLines(TCaptureKind::Seen, lines);
}

void TLineCapture::PutLines(TCaptureKind kind, const std::map<QString, bool>& lines) {
  TCaptureRecord record = Record(kind);
  record.lines = lines;
  Put(std::move(record));
}

void TLineCapture::NoteConfirmed(const QString& what, const QString& value) {
  TCaptureRecord record = Record(TCaptureKind::Confirm);
  record.what = what;
  record.value = value;
  Put(std::move(record));
}

void TLineCapture::NoteSent(const QByteArray& bytes) {
  if (bytes.isEmpty() || m_finished) return;
  if (!m_upload) {
    PutData(TCaptureKind::Tx, bytes);
    return;
  }
  TUpload& upload = *m_upload;
  if (upload.differs) {
    upload.hash.addData(bytes);
    upload.sent += bytes.size();
    PutData(TCaptureKind::Tx, bytes);
    return;
  }
  // Bytes past the text's end have nothing to match. With all 6 bytes of a text sent, one more
  // makes this 0, and the upload differs at 6.
  const qsizetype comparable = std::min<qsizetype>(bytes.size(), upload.text.size() - upload.sent);
  const char* mine = upload.text.constData() + upload.sent;
  // The bytes are nearly always the text's own: one block compare settles that, and only a
  // block that parts is looked at byte by byte.
  const bool whole =
      comparable == bytes.size() &&
      std::memcmp(bytes.constData(), mine, static_cast<std::size_t>(comparable)) == 0;
  const qsizetype same =
      whole ? comparable
            : std::mismatch(bytes.constData(), bytes.constData() + comparable, mine).first -
                  bytes.constData();
  if (same == bytes.size()) {
    upload.sent += same;
    return;
  }
  // Say the text is ABCDEF, 2 bytes are sent and CDXF comes: `same` is 2, the record says the
  // upload differs at 4, and the tx record holds XF.
  upload.differs = true;
  // Catches up on the beginning that was not digested so far; `sent` must not include the new
  // bytes yet.
  upload.hash.addData(QByteArrayView(upload.text).first(upload.sent));
  upload.hash.addData(bytes);
  TCaptureRecord record = Record(TCaptureKind::UploadDiffers);
  record.count = upload.sent + same;
  Put(std::move(record));
  upload.sent += bytes.size();
  // The matching start of this block is left out, as the image already gives it.
  PutData(TCaptureKind::Tx, bytes.mid(same));
}

void TLineCapture::NoteReceived(const QByteArray& bytes) {
  PutData(TCaptureKind::Rx, bytes);
}

// True once the whole text is handed over unchanged but the upload not yet ended. An upload that
// is cut short or differs is not ended by a drain, as more bytes may follow.
bool TLineCapture::AwaitsDrain() const {
  return m_upload && !m_upload->differs && m_upload->sent == m_upload->text.size();
}

void TLineCapture::NoteDrained() {
  if (AwaitsDrain()) EndUpload();
}

void TLineCapture::NoteDiscarded(qint64 bytes) {
  // Ends the upload even if nothing was thrown away. Its count includes the discarded bytes, since
  // it tells what was handed over.
  EndUpload();
  if (bytes <= 0) return;
  TCaptureRecord record = Record(TCaptureKind::Discard);
  record.count = bytes;
  Put(std::move(record));
}

void TLineCapture::NoteClosed(qint64 droppedBytes) {
  EndUpload();
  TCaptureRecord record = Record(TCaptureKind::Close);
  // The reader refuses a negative count. Unlike a discard, a close is recorded even with 0 bytes.
  record.count = std::max<qint64>(droppedBytes, 0);
  Put(std::move(record));
}

void TLineCapture::NoteFailed(const QString& reason) {
  EndUpload();
  TCaptureRecord record = Record(TCaptureKind::Fail);
  record.reason = reason;
  Put(std::move(record));
}

void TLineCapture::NoteOutcome(const QJsonObject& outcome) {
  // Only kept until Finish puts it into the end record; a later call replaces an earlier one.
  m_outcome = outcome;
}

void TLineCapture::Finish() {
  if (m_finished || !m_writer) return;
  // Has to come before the end record, after which a reader accepts nothing.
  EndUpload();
  TCaptureRecord end = Record(TCaptureKind::End);
  end.outcome = m_outcome;
  Put(std::move(end), true);
  // Set after the last Put, which would otherwise drop the end record.
  m_finished = true;
  // A failed flush without a writer's error means that the wait ran out. An error already noted is
  // kept.
  if (!m_writer->Flush() && m_error.isEmpty()) {
    m_error = m_writer->Error();
    if (m_error.isEmpty()) m_error = QStringLiteral("the disk did not take it in time");
  }
}

void TLineCapture::Flush() {
  // The result is not passed on; a failed write shows in Error().
  if (m_writer) m_writer->Flush();
}

QString TLineCapture::Error() const {
  if (!m_error.isEmpty() || !m_writer) return m_error;
  return m_writer->Error();
}
