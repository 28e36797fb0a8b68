/*
 * Forwards calls to the wrapped line and records their outcome in the capture that Open picked.
 * That choice stays in m_capture until the next Open, and with no capture the calls pass through
 * unrecorded. Sent and received bytes are noted once the line has taken or returned them, while
 * amounts thrown away are counted beforehand. The line's own signals pass through here too, noted
 * first and then emitted again.
 */
#include "modem/CapturingTransport.h"

#include <algorithm>

#include "capture/LineCapture.h"
#include "modem/SerialLink.h"

TCapturingTransport::TCapturingTransport(TLineTransport& line, TCaptureOf captureOf,
                                         QObject* parent)
    : TLineTransport(parent), m_line(line), m_captureOf(std::move(captureOf)) {
  connect(&m_line, &TLineTransport::ReadyRead, this, &TLineTransport::ReadyRead);
  // Noted before the signal goes on: a listener that writes more in its slot would otherwise hide
  // the moment the line was empty.
  connect(&m_line, &TLineTransport::BytesWritten, this, [this] {
    NoteIfDrained();
    emit BytesWritten();
  });
  connect(&m_line, &TLineTransport::Failed, this, [this](const QString& reason) {
    if (m_capture) m_capture->NoteFailed(reason);
    emit Failed(reason);
  });
  connect(&m_line, &TLineTransport::Confirmed, this,
          [this](const QString& what, const QString& value) {
            if (m_capture) m_capture->NoteConfirmed(what, value);
            emit Confirmed(what, value);
          });
}

TCapturingTransport::TCapturingTransport(TLineTransport& line, TLineCapture& capture,
                                         QObject* parent)
    : TCapturingTransport(
          line, [&capture](const TLineAddress&) { return &capture; }, parent) {}

// A line already open keeps its capture; only the next Open asks the new function.
void TCapturingTransport::SetCaptureOf(TCaptureOf captureOf) {
  m_captureOf = std::move(captureOf);
}

void TCapturingTransport::Open(const TLineAddress& line, std::int32_t baud,
                               const QString& retryAdvice) {
  // Chosen before the opening, which may already hear from a network server.
  m_capture = m_captureOf ? m_captureOf(line) : nullptr;
  // Forgets the last opening's reading, so the first one of this opening is noted even when it is
  // equal.
  m_seen.reset();
  try {
    m_line.Open(line, baud, retryAdvice);
  } catch (const ESerialError& error) {
    if (m_capture) m_capture->NoteOpenFailed(line.Text, QString::fromStdString(error.what()));
    throw;
  }
  if (!m_capture) return;
  // Every kind of line opens as its contract says: 8N1, hardware flow control, DTR and RTS
  // raised.
  TCaptureSettings settings;
  settings.baud = baud;
  m_capture->NoteOpen(line.Text, settings);
  m_capture->NoteControlSet({{QStringLiteral("dtr"), true}, {QStringLiteral("rts"), true}});
  NoteControlLines();
}

bool TCapturingTransport::IsOpen() const {
  return m_line.IsOpen();
}

void TCapturingTransport::SetBaud(std::int32_t baud) {
  m_line.SetBaud(baud);
  // Reached only if the line's SetBaud did not throw.
  if (m_capture && m_line.IsOpen()) m_capture->NoteBaud(baud);
}

qint64 TCapturingTransport::Write(const QByteArray& bytes) {
  const qint64 taken = m_line.Write(bytes);
  // Only what the line took counts: if it takes 6 of 10 bytes, the first 6 are noted; at 0 or
  // below, nothing is.
  if (m_capture && taken > 0) m_capture->NoteSent(taken < bytes.size() ? bytes.left(taken) : bytes);
  return taken;
}

void TCapturingTransport::PushHeld() {
  m_line.PushHeld();
}

qint64 TCapturingTransport::Pending() const {
  return m_line.Pending();
}

qint64 TCapturingTransport::Queued() const {
  return m_line.Queued();
}

TLineTransport::TTransmitter TCapturingTransport::Transmitter() {
  return m_line.Transmitter();
}

std::chrono::milliseconds TCapturingTransport::ReachDelay() const {
  return m_line.ReachDelay();
}

qint64 TCapturingTransport::Unsent() const {
  // A negative Queued() counts as nothing: 5 pending and -1 queued make 5, not 4.
  return m_line.Pending() + std::max<qint64>(0, m_line.Queued());
}

void TCapturingTransport::NoteIfDrained() {
  if (m_capture && m_capture->AwaitsDrain() && Unsent() == 0) m_capture->NoteDrained();
}

// Uses m_capture unchecked, so callers make sure there is one.
void TCapturingTransport::NoteControlLines() {
  const std::optional<TControlLines> seen = m_line.ControlLines();
  if (!seen || seen == m_seen) return;
  m_seen = seen;
  m_capture->NoteControlSeen({{QStringLiteral("cts"), seen->cts},
                              {QStringLiteral("dsr"), seen->dsr},
                              {QStringLiteral("dcd"), seen->dcd},
                              {QStringLiteral("ri"), seen->ri}});
}

void TCapturingTransport::ClearOutput() {
  // Counted before the clearing, which would leave nothing to count.
  const qint64 unsent = m_capture ? Unsent() : 0;
  m_line.ClearOutput();
  if (m_capture) m_capture->NoteDiscarded(unsent);
}

void TCapturingTransport::WaitForWritten(std::chrono::milliseconds timeout) {
  m_line.WaitForWritten(timeout);
  // Checked here as well, so the drain does not depend on a BytesWritten signal arriving during
  // the wait.
  NoteIfDrained();
}

qint64 TCapturingTransport::BytesAvailable() const {
  return m_line.BytesAvailable();
}

QByteArray TCapturingTransport::Read(qint64 maximum) {
  QByteArray bytes = m_line.Read(maximum);
  if (m_capture) m_capture->NoteReceived(bytes);
  return bytes;
}

void TCapturingTransport::Close(bool dropUnsent) {
  // Closing a line that is not open leaves no note, so a repeated Close is not recorded twice.
  if (!m_line.IsOpen()) return;
  if (!m_capture) {
    m_line.Close(dropUnsent);
    return;
  }
  // The last reading of the control lines and the unsent count are both taken while the line is
  // still open.
  NoteControlLines();
  const qint64 dropped = dropUnsent ? Unsent() : 0;
  m_line.Close(dropUnsent);
  m_capture->NoteClosed(dropped);
}

void TCapturingTransport::SetLineStatus(const TLineStatus* status) {
  m_line.SetLineStatus(status);
}

void TCapturingTransport::Stop() {
  m_line.Stop();
}

std::optional<TLineTransport::TControlLines> TCapturingTransport::ControlLines() {
  return m_line.ControlLines();
}
