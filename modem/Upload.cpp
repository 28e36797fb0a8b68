#include "modem/Upload.h"

TUpload::TUpload(SerialLink& link, TAsciiProtocol& protocol, TModemHost& host,
                 const std::uint8_t& debugMode)
    : m_link(link), m_protocol(protocol), m_host(host), m_debugMode(debugMode) {}
void TUpload::StartUpload(int, const QString&, std::int32_t) {}
void TUpload::ApdProtocol1ProtocolStatus(std::uint16_t) {}
void TUpload::ApdProtocol1ProtocolFinish(std::int32_t) {}
void TUpload::ApdProtocol1ProtocolError(std::int32_t) {}
void TUpload::ApdComPort1TriggerAvail(std::uint16_t) {}
void TUpload::ApdComPort1TriggerData(std::uint16_t) {}
