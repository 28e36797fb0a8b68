#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

class SerialLink;
class TAsciiProtocol;
class TModemHost;

// The upload of one HEX work file and the window's handlers of its events, with the echo of
// the modem's lines in debug mode. The main window's handlers forward here.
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

  std::uint8_t UploadImage = 1;
  std::uint16_t EchoTriggerHandle = 0;
  QByteArray EchoLine;

 private:
  SerialLink& m_link;
  TAsciiProtocol& m_protocol;
  TModemHost& m_host;
  const std::uint8_t& m_debugMode;
  bool m_running = false;
  bool m_errorReported = false;
};
