#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <utility>

#include "payload/Release.h"

class TFile;
class TLogSink;
class TPayloadHost;

// Where the payload lies: the program file and the lengths from its trailer, with the
// trailer's digests of the images when it has them.
struct TPayloadSource {
  TPayloadSource() = default;
  TPayloadSource(QString ownPath, std::int32_t bootLength, std::int32_t mainLength, bool debugMode,
                 std::optional<TImageDigests> digests = std::nullopt)
      : OwnPath(std::move(ownPath)),
        BootLength(bootLength),
        MainLength(mainLength),
        DebugMode(debugMode),
        Digests(digests) {}

  QString OwnPath;
  std::int32_t BootLength = 0;
  std::int32_t MainLength = 0;
  bool DebugMode = false;
  std::optional<TImageDigests> Digests;  // the trailer's, when the release carries them
};

// The work files of the image in hand (host paths) and its expanded size.
struct TImageWork {
  QString PackedWorkFile;
  QString HexWorkFile;
  std::int32_t ImageSize = 0;
};

// Extraction: false (the failure logged) when the program file cannot be opened or an image
// this flash would send is damaged. The first extraction of a flash (`release` not yet done)
// checks every image the flash would send, the boot image with the main image behind it,
// before anything is logged as passed or written to drive C:. Expansion: false (logged) when
// the HEX work file is not the text that was checked.
bool ExtractBootImage(const TPayloadSource& source, TCheckedRelease& release, TImageWork& work,
                      TPayloadHost& host);
bool ExpandBootImage(const TCheckedRelease& release, TImageWork& work, TPayloadHost& host);
bool ExtractMainImage(const TPayloadSource& source, TCheckedRelease& release, TImageWork& work,
                      TPayloadHost& host);
bool ExpandMainImage(const TCheckedRelease& release, TImageWork& work, TPayloadHost& host);

// Cuts the warning sound into SoundFile (silently nothing when the
// program file cannot be opened).
void ExtractSound(const TPayloadSource& source, TLogSink& log);

// Copies exactly `count` bytes that start `distance` bytes before the end of `program` into
// `work`, through one 2048-byte buffer. Throws EInOutError when the range starts before the
// beginning of the program file.
void CopyPayloadRange(TFile& program, TFile& work, std::int64_t count, std::int64_t distance);
