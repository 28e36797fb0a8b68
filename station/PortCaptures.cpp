#include "station/PortCaptures.h"

#include <QFile>
#include <QFileInfo>
#include <cstdio>

#include "HtVersion.h"
#include "capture/CaptureWriter.h"
#include "capture/LineCapture.h"
#include "messages/OutsideText.h"
#include "modem/PortChoice.h"
#include "modem/PortFacts.h"
#include "sequencer/FlashSteps.h"
#include "services/SupportLog.h"

namespace {

// On standard error and in the support log, and not as a diagnostic: no port's result takes a
// capture's line for the reason the port ended as it did.
void Say(const QString& line) {
  const QByteArray text = OneLine(line).toUtf8() + '\n';
  std::fwrite(text.constData(), 1, std::size_t(text.size()), stderr);
  std::fflush(stderr);
  WriteSupportLog(line);
}

}  // namespace

TPortCaptures::TPortCaptures(TCaptureSite site, TReleaseFacts release)
    : m_site(std::move(site)), m_release(std::move(release)) {}

TPortCaptures::~TPortCaptures() {
  for (auto& [key, kept] : m_captures) {
    if (!kept.capture) continue;
    kept.capture->Finish();
    const QString error = kept.capture->Error();
    if (!error.isEmpty()) {
      Say(QStringLiteral("htflash: the capture %1 is not whole: %2").arg(kept.path, error));
    } else if (kept.capture->Lost() > 0) {
      Say(QStringLiteral("htflash: the capture %1 lacks %2 records the disk did not take")
              .arg(kept.path, QString::number(kept.capture->Lost())));
    }
  }
}

// A port's line once, however often it opens: its name and what it names (COM1 may name
// another device after "&Start Over").
QString TPortCaptures::Key(const TLineAddress& line) {
  return line.Name + QLatin1Char('\n') + line.Text;
}

void TPortCaptures::SayOnce(const QString& line) {
  if (m_failureSaid) return;
  m_failureSaid = true;
  Say(line);
}

TLineCapture* TPortCaptures::Opening(const TLineAddress& line) {
  auto [it, fresh] = m_captures.try_emplace(Key(line));
  TKept& kept = it->second;
  if (fresh) {
    TCaptureHeader header;
    header.utility = QString::fromLatin1(HtVersion);
    header.port = line.Name;
    header.lineKind = line.Kind ? QString::fromLatin1(line.Kind->Name) : QString();
    header.address = line.Text;
    if (line.Kind == &LocalLineKind()) {
      // This device's facts alone: a port's process reads no other port of the machine.
      const QString node = line.Canonical();
      if (!node.isEmpty()) {
        if (const auto facts = ReadPortFacts(QFileInfo(node).fileName()))
          header.driver = facts->driver;
      }
    }
    if (m_release) m_release(header);
    QString why;
    std::unique_ptr<TCaptureWriter> writer = CreateCaptureFile(m_site, line.Name, kept.path, why);
    if (writer) {
      kept.capture = std::make_unique<TLineCapture>(std::move(writer), header);
      Say(QStringLiteral("htflash: %1: this run's capture of the line: %2")
              .arg(line.Title(), kept.path));
    } else {
      SayOnce(QStringLiteral("htflash: the capture of %1 cannot be written (%2: %3); the flash "
                             "goes on without it")
                  .arg(line.Title(), kept.path, why));
    }
  }
  m_inUse = kept.capture.get();
  if (m_inUse && m_step >= 0)
    m_inUse->NoteStep(m_step, QString::fromLatin1(StepName(std::uint16_t(m_step))));
  return m_inUse;
}

void TPortCaptures::NoteStep(int step, bool lineOpen) {
  m_step = step;
  if (m_inUse && lineOpen)
    m_inUse->NoteStep(step, QString::fromLatin1(StepName(std::uint16_t(step))));
}

void TPortCaptures::NoteLogRow(const QString& text) {
  if (m_inUse) m_inUse->NoteLogRow(-1, text);
}

void TPortCaptures::BeginUpload(const QString& image, const QString& hexWorkFile,
                                const QByteArray& checkedSha256) {
  if (!m_inUse) return;
  QFile file(hexWorkFile);
  // The bytes sent are compared with the work file as it is now. Its digest is the one the
  // work file was held to when it was expanded (`checkedSha256`); without one it is made here.
  // A file that cannot be read here is kept byte for byte.
  const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  m_inUse->BeginUpload(image, text, text.isEmpty() ? QByteArray() : checkedSha256);
}

void TPortCaptures::EndUpload() {
  if (m_inUse) m_inUse->EndUpload();
}

void TPortCaptures::NoteOutcome(const TLineAddress& line, const QJsonObject& outcome) {
  const auto it = m_captures.find(Key(line));
  if (it != m_captures.end() && it->second.capture) it->second.capture->NoteOutcome(outcome);
}
