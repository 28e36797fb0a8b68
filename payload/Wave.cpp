/*
 * Decides whether a block of bytes is a WAVE sound that may be played, and puts an accepted format
 * into words. CheckWave tests the RIFF header, then walks the chunks in file order: the "fmt "
 * chunk fills a TWaveFormat, and the "data" chunk after it completes and returns that value. A
 * failed test leaves through Refuse at once, so the caller gets one reason, the first one met.
 * Nothing is copied or kept between calls, and every read is preceded by a test that enough bytes
 * remain.
 */
#include "payload/Wave.h"

#include <cstring>

namespace {

constexpr std::size_t RiffHeaderSize = 12;
constexpr std::size_t ChunkHeaderSize = 8;
constexpr std::size_t FmtMinSize = 16;

// Builds the number byte by byte, lowest first, as RIFF stores it, so neither alignment nor the
// host's byte order matters: F8 2A gives 0x2AF8, 11000. The caller must have made sure that two
// bytes are there.
std::uint32_t Get16(const std::uint8_t* at) {
  return at[0] | static_cast<std::uint32_t>(at[1]) << 8;
}

std::uint32_t Get32(const std::uint8_t* at) {
  // The top byte is widened to unsigned before its shift, because 0x80 or more shifted by 24 does
  // not fit a signed int.
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Compares exactly four bytes, case included; the blank that ends "fmt " is part of the id.
bool IsId(const std::uint8_t* at, const char* id) {
  return std::memcmp(at, id, 4) == 0;
}

// The formats a release engineer is most likely to meet, named in the refusal.
QString FormatName(std::uint32_t tag) {
  switch (tag) {
    case 2:
      return QStringLiteral(" (Microsoft ADPCM)");
    case 3:
      return QStringLiteral(" (IEEE float)");
    case 6:
      return QStringLiteral(" (A-law)");
    case 7:
      return QStringLiteral(" (mu-law)");
    case 0x11:
      return QStringLiteral(" (IMA ADPCM)");
    case 0x50:
      return QStringLiteral(" (MPEG)");
    case 0x55:
      return QStringLiteral(" (MPEG Layer 3)");
    case 0xFFFE:
      return QStringLiteral(" (extensible)");
    default:
      return {};
  }
}

// Has CheckWave's own return type so that a test can store its reason and leave in one statement.
// A null `why` drops the reason; an accepted sound leaves `why` untouched.
std::optional<TWaveFormat> Refuse(QString* why, const QString& reason) {
  if (why) *why = reason;
  return std::nullopt;
}

}  // namespace

std::optional<TWaveFormat> CheckWave(std::span<const std::uint8_t> bytes, QString* why) {
  const std::uint8_t* b = bytes.data();
  const std::size_t size = bytes.size();
  // The size test must come first: it keeps the two id comparisons inside the span, also when the
  // span is empty.
  if (size < RiffHeaderSize || !IsId(b, "RIFF") || !IsId(b + 8, "WAVE"))
    return Refuse(why, QStringLiteral("is no RIFF/WAVE file"));
  // The RIFF length counts what follows its own field, hence 8 less than the file: a file of 1,044
  // bytes must say 1036.
  if (Get32(b + 4) != size - 8)
    return Refuse(why, QStringLiteral("has a RIFF length of %1 bytes that does not match the "
                                      "file's %2 bytes")
                           .arg(Get32(b + 4))
                           .arg(size));

  std::optional<TWaveFormat> format;
  for (std::size_t at = RiffHeaderSize; at < size;) {
    // Cannot wrap, since the loop runs only while `at` is below `size`. With 50 bytes and a chunk
    // at 44, the 6 bytes left cannot hold an id and a length.
    if (size - at < ChunkHeaderSize)
      return Refuse(why, QStringLiteral("ends inside a chunk header at byte %1").arg(at));
    const std::uint32_t length = Get32(b + at + 4);
    const std::size_t body = at + ChunkHeaderSize;
    // Compared with what is left rather than by adding to `body`, so that a huge length cannot
    // overflow the sum.
    if (length > size - body)
      return Refuse(why, QStringLiteral("has a chunk at byte %1 that runs past the end of the "
                                        "file")
                             .arg(at));
    // Only the first "fmt " chunk counts; a later one is passed over like any unknown chunk.
    if (IsId(b + at, "fmt ") && !format) {
      if (length < FmtMinSize)
        return Refuse(why, QStringLiteral("has a \"fmt \" chunk of only %1 bytes").arg(length));
      TWaveFormat f;
      f.FormatTag = static_cast<std::uint16_t>(Get16(b + body));
      f.Channels = static_cast<std::uint16_t>(Get16(b + body + 2));
      f.SampleRate = Get32(b + body + 4);
      const std::uint32_t byteRate = Get32(b + body + 8);
      const std::uint32_t blockAlign = Get16(b + body + 12);
      f.BitsPerSample = static_cast<std::uint16_t>(Get16(b + body + 14));
      if (f.FormatTag != WavePcm)
        return Refuse(why, QStringLiteral("has format tag 0x%1%2, not PCM (0x0001)")
                               .arg(f.FormatTag, 4, 16, QLatin1Char('0'))
                               .arg(FormatName(f.FormatTag)));
      if (f.Channels != WaveChannels)
        return Refuse(
            why, QStringLiteral("has %1 channels; the warning sound must be mono").arg(f.Channels));
      if (f.BitsPerSample != 8 && f.BitsPerSample != 16)
        return Refuse(why,
                      QStringLiteral("has %1 bits a sample, not 8 or 16").arg(f.BitsPerSample));
      if (f.SampleRate < WaveMinRate || f.SampleRate > WaveMaxRate)
        return Refuse(why, QStringLiteral("has %1 samples/s, outside %2 to %3")
                               .arg(f.SampleRate)
                               .arg(WaveMinRate)
                               .arg(WaveMaxRate));
      // Bytes in one sample frame: mono with 16 bits gives 1 * 16 / 8 = 2, so 11,000 samples/s
      // need a byte rate of 22,000. The range tests above keep the product well within 32 bits.
      const std::uint32_t block = f.Channels * f.BitsPerSample / 8U;
      if (blockAlign != block || byteRate != f.SampleRate * block)
        return Refuse(why, QStringLiteral("has a \"fmt \" chunk whose block size (%1) or byte "
                                          "rate (%2) does not fit its format")
                               .arg(blockAlign)
                               .arg(byteRate));
      format = f;
    } else if (IsId(b + at, "data")) {
      if (!format)
        return Refuse(why, QStringLiteral("has no \"fmt \" chunk before its \"data\" chunk"));
      // The scan ends at the first "data" chunk; chunks behind it are not looked at.
      format->DataBytes = length;
      return format;
    }
    // Chunks are padded to an even length; a writer may leave out the pad of the last one.
    at = body + length + (length & 1U);
  }
  if (!format) return Refuse(why, QStringLiteral("has no \"fmt \" chunk"));
  return Refuse(why, QStringLiteral("has no \"data\" chunk"));
}

QString DescribeWave(const TWaveFormat& format) {
  const double bytesPerSecond =
      double(format.SampleRate) * format.Channels * format.BitsPerSample / 8;
  // A format that was never filled in has a rate of 0 and gets 0 seconds instead of a division by
  // zero. 22,000 data bytes at 11,000 bytes a second read as "2.00 s".
  const double seconds = bytesPerSecond > 0 ? format.DataBytes / bytesPerSecond : 0;
  return QStringLiteral("PCM, %1, %2 bits, %3 samples/s, %4 s")
      .arg(format.Channels == 1 ? QStringLiteral("mono")
                                : QStringLiteral("%1 channels").arg(format.Channels))
      .arg(format.BitsPerSample)
      .arg(format.SampleRate)
      .arg(seconds, 0, 'f', 2);
}
