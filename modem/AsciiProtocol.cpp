#include "modem/AsciiProtocol.h"

#include "modem/SerialLink.h"

struct TAsciiProtocol::Impl {
  QString fileMask;
};

TAsciiProtocol::TAsciiProtocol(SerialLink&, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()) {}
TAsciiProtocol::~TAsciiProtocol() = default;
void TAsciiProtocol::SetFileMask(const QString& path) { d->fileMask = path; }
void TAsciiProtocol::StartTransmit() {}
bool TAsciiProtocol::InProgress() const { return false; }
qint64 TAsciiProtocol::BytesTransmitted() const { return 0; }
qint64 TAsciiProtocol::FileSize() const { return 0; }
