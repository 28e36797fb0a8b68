#include "modem/SerialLink.h"

struct SerialLink::Impl {
  int comNumber = 1;
  std::int32_t baud = DefaultBaud;
};

SerialLink::SerialLink(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {}
SerialLink::~SerialLink() = default;
QString SerialLink::DeviceFor(int) { return {}; }
void SerialLink::SetComNumber(int n) { d->comNumber = n; }
int SerialLink::ComNumber() const { return d->comNumber; }
void SerialLink::SetOpen(bool) {}
bool SerialLink::Open() const { return false; }
void SerialLink::SetBaud(std::int32_t b) { d->baud = b; }
std::int32_t SerialLink::Baud() const { return d->baud; }
void SerialLink::SendString(const QByteArray&) {}
int SerialLink::WaitForAnswer(const QByteArray&, int) { return 0; }
void SerialLink::WaitMs(std::uint16_t) {}
std::uint16_t SerialLink::AddTextTrigger(const QByteArray&, bool) { return 1; }
void SerialLink::RemoveTextTrigger(std::uint16_t) {}
char SerialLink::ReadChar() { return 0; }
int SerialLink::InBuffUsed() const { return 0; }
qint64 SerialLink::OutBuffUsed() const { return 0; }
void SerialLink::PutBlock(const QByteArray&) {}
void SerialLink::SetClock(const TTickClock*) {}
static bool g_terminating = false;
void SerialLink::SetTerminating(bool t) { g_terminating = t; }
bool SerialLink::Terminating() { return g_terminating; }
