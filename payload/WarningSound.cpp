#include "payload/WarningSound.h"

struct TWarningSound::Impl {};

TWarningSound::TWarningSound(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {}
TWarningSound::~TWarningSound() = default;
void TWarningSound::PlayWarningSound(const TPayloadSource&, TLogSink&) {}
void TWarningSound::RemoveSoundFile() {}
