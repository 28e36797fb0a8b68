#include "modem/Upload.h"

#include <chrono>

#include "messages/Codepage.h"
#include "messages/MessageTable.h"
#include "modem/AsciiProtocol.h"
#include "modem/ModemDialogue.h"
#include "modem/ModemHost.h"
#include "modem/SerialLink.h"

using namespace std::chrono_literals;

namespace {

constexpr auto PauseBeforeSending = 300ms;
// Shorter collections are prompts and line ends, not worth a line in the log.
constexpr qsizetype EchoMinimumLength = 5;

}  // namespace

TUpload::TUpload(SerialLink& link, TAsciiProtocol& protocol, TModemHost& host,
                 const std::uint8_t& debugMode)
    : m_link(link), m_protocol(protocol), m_host(host), m_debugMode(debugMode) {}

void TUpload::StartUpload(int image, const QString& hexWorkFile, std::int32_t imageSize) {
  UploadImage = static_cast<std::uint8_t>(image);
  if (m_debugMode) {
    m_host.LogEvent(MessageText(image == 1 ? RowFlashingBoot : RowFlashingMain));
    // The boot loader's lines end as the modem's answers do.
    EchoTriggerHandle = m_link.AddTextTrigger(ModemDialogue::LineEnd, false);
  }
  m_host.SetGaugeMax(imageSize);
  ModemDialogue::Pause(m_link, PauseBeforeSending);
  m_protocol.SetFileMask(hexWorkFile);
  m_running = true;
  m_errorReported = false;
  SentWhole = false;
  BytesSent = 0;
  SendTime = std::chrono::milliseconds(0);
  // Whatever readies itself for the upload does so before its time is taken.
  if (Starting) Starting(image, hexWorkFile);
  m_clock.start();
  // A file that is missing or unreadable is reported from inside this call.
  m_protocol.StartTransmit();
}

void TUpload::ApdProtocol1ProtocolStatus(std::uint16_t) {
  // The bytes that have gone out to the line, so the gauge is full only when the whole file
  // has been sent.
  m_host.SetGaugeProgress(m_protocol.BytesTransmitted());
}

void TUpload::ApdProtocol1ProtocolFinish(std::int32_t errorCode) {
  // Only the end of our own running transfer may lead the sequencer on.
  if (!m_running) return;
  m_running = false;
  SentWhole = errorCode == 0 && !m_errorReported;
  BytesSent = m_protocol.BytesTransmitted();
  SendTime = std::chrono::milliseconds(m_clock.elapsed());
  if (m_debugMode) m_link.RemoveTextTrigger(EchoTriggerHandle);
  if (errorCode == 0 && !m_errorReported) {
    m_host.LogEvent(MessageText(RowUploadSent));
  } else if (!m_errorReported) {
    // A transfer that stopped short says so once, whether or not an error report came first.
    m_host.LogEvent(MessageText(RowUploadFailed));
  }
  if (Ended) Ended(UploadImage);
  m_host.EnableQuit();
}

void TUpload::ApdProtocol1ProtocolError(std::int32_t) {
  if (!m_running || m_errorReported) return;
  m_errorReported = true;
  BytesSent = m_protocol.BytesTransmitted();
  SendTime = std::chrono::milliseconds(m_clock.elapsed());
  if (m_debugMode) m_link.RemoveTextTrigger(EchoTriggerHandle);
  m_host.LogEvent(MessageText(RowUploadFailed));
  if (Ended) Ended(UploadImage);
}

void TUpload::ApdComPort1TriggerAvail(std::uint16_t count) {
  // Outside debug mode the characters stay for the next answer wait.
  if (!m_debugMode) return;
  for (std::uint16_t i = 0; i < count; ++i) EchoLine.append(m_link.ReadChar());
}

void TUpload::ApdComPort1TriggerData(std::uint16_t handle) {
  if (!m_debugMode || handle != EchoTriggerHandle) return;
  if (EchoLine.size() >= EchoMinimumLength) m_host.LogEvent(FromWindows1252(EchoLine));
  EchoLine.clear();
}
