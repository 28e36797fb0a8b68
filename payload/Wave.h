#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <span>

// The warning sound of a release: a RIFF/WAVE file that the utility hands to the sound player
// as it is. Only what that player is sure to play is accepted: uncompressed PCM (format tag 1),
// one channel, 8 or 16 bits a sample, 8,000 to 48,000 samples a second, with a "fmt " chunk
// whose block size and byte rate agree with those values, followed by a "data" chunk, and a
// RIFF length that covers the file exactly. The shipped sound is PCM, mono, 8 bits, 11,000
// samples a second.

inline constexpr std::uint16_t WavePcm = 1;
inline constexpr std::uint16_t WaveChannels = 1;
inline constexpr std::uint32_t WaveMinRate = 8000;
inline constexpr std::uint32_t WaveMaxRate = 48000;

struct TWaveFormat {
  std::uint16_t FormatTag = 0;
  std::uint16_t Channels = 0;
  std::uint32_t SampleRate = 0;
  std::uint16_t BitsPerSample = 0;
  std::uint32_t DataBytes = 0;
};

// The format of a playable sound; empty, with the reason in `why` (a phrase that follows the
// file's name, "has 2 channels; ..."), when the bytes are none.
std::optional<TWaveFormat> CheckWave(std::span<const std::uint8_t> bytes, QString* why = nullptr);

// "PCM, mono, 8 bits, 11000 samples/s, 2.54 s".
QString DescribeWave(const TWaveFormat& format);
