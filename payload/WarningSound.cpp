#include "payload/WarningSound.h"

#include <QAudioDevice>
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
  // The file the cut wrote, in drive C:; the bare name would be looked up in the current
  // directory, where nothing was written.
  const QString path = WorkFilePath(QString::fromLatin1(SoundFile));
  if (QMediaDevices::audioOutputs().isEmpty())
    Diagnose(QStringLiteral("htflash: no audio output device: the warning sound stays silent"));
  d->Player = std::make_unique<QSoundEffect>(this);
  QSoundEffect* player = d->Player.get();
  // The effect loads and plays in the background; a machine without a sound device only
  // loses the sound, never the refusal that it accompanies.
  connect(player, &QSoundEffect::statusChanged, this, [player, path] {
    if (player->status() == QSoundEffect::Error)
      Diagnose(QStringLiteral("htflash: the warning sound %1 cannot be played").arg(path));
  });
  player->setSource(QUrl::fromLocalFile(path));
  player->play();
}

void TWarningSound::RemoveSoundFile() {
  d->Player.reset();
  RemoveWorkFile(WorkFilePath(QString::fromLatin1(SoundFile)));
}
