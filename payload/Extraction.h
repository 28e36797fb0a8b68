#pragma once

#include <QString>
#include <cstdint>

class TFile;
class TLogSink;
class TPayloadHost;

// Where the payload lies: the program file and the lengths from its trailer.
struct TPayloadSource {
  QString OwnPath;
  std::int32_t BootLength = 0;
  std::int32_t MainLength = 0;
  bool DebugMode = false;
};

// The work files of the image in hand (host paths) and its expanded size.
struct TImageWork {
  QString PackedWorkFile;
  QString HexWorkFile;
  std::int32_t ImageSize = 0;
};

// Each sets FlashStep itself: extraction 24/54, or 99 when the program file cannot be opened;
// expansion 25/55, or 99 when the expanded size differs from the stream header's.
void ExtractBootImage(const TPayloadSource& source, TImageWork& work, TPayloadHost& host);
void ExpandBootImage(TImageWork& work, TPayloadHost& host);
void ExtractMainImage(const TPayloadSource& source, TImageWork& work, TPayloadHost& host);
void ExpandMainImage(TImageWork& work, TPayloadHost& host);

// Cuts the warning sound into SoundFile in the current directory (silently nothing when the
// program file cannot be opened).
void ExtractSound(const TPayloadSource& source, TLogSink& log);

// Copies exactly `count` bytes that start `distance` bytes before the end of `program` into
// `work`, through one 2048-byte buffer. Throws EInOutError when the range starts before the
// beginning of the program file.
void CopyPayloadRange(TFile& program, TFile& work, std::int64_t count, std::int64_t distance);
