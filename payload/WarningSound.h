#pragma once

#include <QObject>
#include <memory>

#include "payload/Extraction.h"

class TLogSink;

// The hidden media player of the main window: plays the warning sound cut from the payload
// while the refusal's box is shown. A machine without sound still shows the box; the reason
// goes to standard error.
class TWarningSound : public QObject {
  Q_OBJECT

 public:
  explicit TWarningSound(QObject* parent = nullptr);
  ~TWarningSound() override;

  // Cuts the sound into SoundFile and starts playing it in the background.
  void PlayWarningSound(const TPayloadSource& source, TLogSink& log);
  // Releases the player (ending the sound) and removes SoundFile.
  void RemoveSoundFile();

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};
