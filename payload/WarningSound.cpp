#include "payload/WarningSound.h"

#include <QAudioDevice>
#include <QFileInfo>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>
#include <cstdio>

#include "messages/Diagnostics.h"
#include "payload/WorkFiles.h"

struct TWarningSound::Impl {
  std::unique_ptr<QSoundEffect> Player;
};

TWarningSound::TWarningSound(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {}

TWarningSound::~TWarningSound() = default;

void TWarningSound::PlayWarningSound(const TPayloadSource& source, TLogSink& log) {
  ExtractSound(source, log);
  if (QMediaDevices::audioOutputs().isEmpty())
    Diagnose(QStringLiteral("htflash: no audio output device: the warning sound stays silent"));
  d->Player = std::make_unique<QSoundEffect>();
  QSoundEffect* player = d->Player.get();
  // The effect loads and plays in the background; a machine without a sound device only
  // loses the sound, never the refusal that it accompanies.
  connect(player, &QSoundEffect::statusChanged, this, [player] {
    if (player->status() == QSoundEffect::Error)
      Diagnose(QStringLiteral("htflash: the warning sound %1 cannot be played")
                   .arg(QString::fromLatin1(SoundFile)));
  });
  player->setSource(
      QUrl::fromLocalFile(QFileInfo(QString::fromLatin1(SoundFile)).absoluteFilePath()));
  player->play();
}

void TWarningSound::RemoveSoundFile() {
  d->Player.reset();
  RemoveWorkFile(WorkFilePath(QString::fromLatin1(SoundFile)));
}
