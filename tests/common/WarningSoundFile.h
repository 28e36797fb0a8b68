#pragma once

#include <QByteArray>
#include <cstdint>

#include "payload/Trailer.h"

// A RIFF/WAVE file (PCM, one channel, 8 bits, 8,000 samples/s, a square wave) of exactly the
// length a release keeps for the warning sound.
inline QByteArray TestWarningSound() {
  const auto le32 = [](std::uint32_t v) {
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = char((v >> (8 * i)) & 0xFF);
    return b;
  };
  const auto le16 = [](std::uint16_t v) { return QByteArray{1, char(v & 0xFF)} + char(v >> 8); };
  const std::uint32_t dataLength = SoundLength - 44;
  QByteArray wav = "RIFF" + le32(SoundLength - 8) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                   le32(8000) + le32(8000) + le16(1) + le16(8) + "data" + le32(dataLength);
  for (std::uint32_t i = 0; i < dataLength; ++i) wav.append(char(128 + ((i / 8) % 2 ? 40 : -40)));
  return wav;
}
