#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>

class SerialLink;
class TAsciiProtocol;
class TModemHost;

// The upload of one HEX work file and the handlers of its events, with the echo of the modem's
// lines in debug mode. The upload's end (whole or not) is told to Ended, once per end event.
class TUpload {
 public:
  TUpload(SerialLink& link, TAsciiProtocol& protocol, TModemHost& host,
          const std::uint8_t& debugMode);

  void StartUpload(int image, const QString& hexWorkFile, std::int32_t imageSize);

  void ApdProtocol1ProtocolStatus(std::uint16_t options);
  void ApdProtocol1ProtocolFinish(std::int32_t errorCode);
  void ApdProtocol1ProtocolError(std::int32_t errorCode);
  void ApdComPort1TriggerAvail(std::uint16_t count);
  void ApdComPort1TriggerData(std::uint16_t handle);

  // The upload of image 1 (boot) or 2 (main) has ended: the sequencer leads on to its verdict.
  std::function<void(int image)> Ended;
  // The HEX work file of image 1 or 2 is about to go to the line, from its first byte.
  std::function<void(int image, const QString& hexWorkFile)> Starting;

  std::uint8_t UploadImage = 1;
  std::uint16_t EchoTriggerHandle = 0;
  QByteArray EchoLine;

  // How the last upload ended: every byte handed to the line (no error on the way), how many
  // bytes went out, and how long it ran.
  bool SentWhole = false;
  std::int64_t BytesSent = 0;
  std::chrono::milliseconds SendTime{0};

 private:
  SerialLink& m_link;
  TAsciiProtocol& m_protocol;
  TModemHost& m_host;
  const std::uint8_t& m_debugMode;
  bool m_running = false;
  bool m_errorReported = false;
  QElapsedTimer m_clock;
};
