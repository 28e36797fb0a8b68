/*
 * Cuts the images and the warning sound out of the program file's tail and turns each packed image
 * into a checked HEX text. Ahead of the trailer lie the sound, the boot image and the main image,
 * so each piece is found by its distance from the end. Extraction must come before expansion: it
 * fills the shared TImageWork with the work file paths and, on the first call, the TCheckedRelease
 * with the results that expansion compares against. Damage is logged and answered with false,
 * while a failed read or write throws out of these functions.
 */
#include "payload/Extraction.h"

#include <fcntl.h>

#include <array>
#include <cerrno>

#include "messages/Diagnostics.h"
#include "messages/LogSink.h"
#include "messages/MessageTable.h"
#include "payload/FileIo.h"
#include "payload/LZ.h"
#include "payload/PayloadHost.h"
#include "payload/Trailer.h"
#include "payload/WorkFiles.h"

namespace {

// Bounds a single read only; a longer range goes through in several turns of the loop.
constexpr std::size_t CopyChunk = 2048;
constexpr char ExtractingSound[] = "Extracting WAV file.";

void LogFailure(TLogSink& log, int value) {
  log.LogEvent(MessageText(RowCheckFailed) + QLatin1Char(' ') + QString::number(value));
}

// Ties an image to its two work file names, which WorkFilePath turns into full paths, and to the
// suffix put behind the "passed" message.
struct TImageNames {
  TReleaseImage Image;
  const char* Packed;
  const char* Hex;
  const char* Passed;
};

constexpr TImageNames BootImage{TReleaseImage::Boot, BootPackedName, BootHexName, ".  (1)"};
constexpr TImageNames MainImage{TReleaseImage::Main, MainPackedName, MainHexName, ".  (2)"};

// Checks, from the open program file, every image this flash would send: the one in hand, and
// the main image behind a boot image. True when all are sound; otherwise the failure has been
// logged and explained. The warning sound is not looked at: it never
// reaches the modem, and the refusal plays what it can of it.
bool CheckRelease(TFile& program, const TImageNames& image, const TPayloadSource& source,
                  TCheckedRelease& release, TPayloadHost& host) {
  // Later extractions see this flag and skip the check, so a main image that follows a boot image
  // relies on the results stored here.
  release.Done = true;
  release.Images.clear();
  const TReleaseLayout layout =
      TReleaseLayout::Of(program, source.BootLength, source.MainLength, source.Digests);
  // Missing digests only cause a note; the images are still checked below.
  if (!source.Digests)
    Diagnose(QStringLiteral("htflash: %1 (%2)").arg(NoDigestsNote(), source.OwnPath));
  release.Images.push_back(CheckImage(program, layout, image.Image));
  // When the main image is the one in hand, no boot image is looked at.
  if (image.Image == TReleaseImage::Boot && source.MainLength > 0)
    release.Images.push_back(CheckImage(program, layout, TReleaseImage::Main));
  const TImageCheck* failed = release.FirstFailure();
  if (failed == nullptr) return true;
  // Each damaged image is explained by Diagnose, but the host's log gets just the first failure's
  // number.
  for (const TImageCheck& check : release.Images) {
    if (check.Ok()) continue;
    Diagnose(QStringLiteral("htflash: the %1 image of the release in %2 is damaged: %3; nothing "
                            "was sent to the modem")
                 .arg(ImageName(check.Image), source.OwnPath, check.Fault));
  }
  LogFailure(host, failed->Failure);
  return false;
}

bool ExtractImage(const TImageNames& image, std::int64_t count, std::int64_t distance,
                  const TPayloadSource& source, TCheckedRelease& release, TImageWork& work,
                  TPayloadHost& host) {
  work.PackedWorkFile = WorkFilePath(QString::fromLatin1(image.Packed));
  work.HexWorkFile = WorkFilePath(QString::fromLatin1(image.Hex));
  auto program = TFile::TryOpenRead(source.OwnPath);
  if (!program) {
    LogFailure(host, ReleaseUnreadable);
    return false;
  }
  // Must stay ahead of the "passed" message and of CreateWorkFile, so a damaged release leaves no
  // new work file.
  if (!release.Done && !CheckRelease(*program, image, source, release, host)) return false;
  host.LogEvent(MessageText(RowCheckPassed) + QString::fromLatin1(image.Passed));
  TFile packed = CreateWorkFile(work.PackedWorkFile);
  CopyPayloadRange(*program, packed, count, distance);
  // Closed by hand because the destructor drops the error of a failed close, while Close throws
  // it.
  packed.Close();
  program.reset();
  SetFinishedAttributes(work.PackedWorkFile);
  return true;
}

// Unpacks the packed work file into the HEX one and compares its digest with the one CheckRelease
// stored. A mismatch, or an image with no sound check on record, removes both work files; success
// keeps the HEX file for sending.
bool ExpandImage(TReleaseImage image, const TCheckedRelease& release, TImageWork& work,
                 TPayloadHost& host) {
  {
    // The inner block ends the life of `lz` before the HEX file is digested.
    LZObj lz(work.PackedWorkFile, work.HexWorkFile);
    lz.Decompress();
  }
  SetFinishedAttributes(work.HexWorkFile);
  // What goes to the boot loader is this file: it must be the text that was checked.
  const TImageCheck* checked = release.Find(image);
  if (checked == nullptr || !checked->Ok() ||
      FileDigest(work.HexWorkFile) != checked->ExpandedDigest) {
    Diagnose(QStringLiteral("htflash: the %1 image's work file %2 is not the text that was "
                            "checked; nothing of it was sent to the modem")
                 .arg(ImageName(image), work.HexWorkFile));
    LogFailure(host, ReleaseWorkFileChanged);
    RemoveWorkFile(work.PackedWorkFile);
    RemoveWorkFile(work.HexWorkFile);
    return false;
  }
  RemoveWorkFile(work.PackedWorkFile);
  work.ImageSize = static_cast<std::int32_t>(TFile::OpenRead(work.HexWorkFile).Size());
  return true;
}

}  // namespace

// With `distance` at least `count`, the range also ends within the file. The program's position is
// moved, and writing starts wherever `work` stands.
void CopyPayloadRange(TFile& program, TFile& work, std::int64_t count, std::int64_t distance) {
  if (count < 0 || distance < count || !program.Seek(-distance, SEEK_END))
    ThrowInOutError(QStringLiteral("The payload lies outside the program file"), program.Path(),
                    EINVAL);
  std::array<char, CopyChunk> chunk{};
  std::int64_t written = 0;
  while (written < count) {
    const std::size_t got = program.Read(chunk.data(), chunk.size());
    if (got == 0) break;
    // A read may run past the range into what follows it, so the last piece is trimmed: 5000 bytes
    // are written as 2048, 2048 and 904.
    const auto take = static_cast<std::size_t>(std::min<std::int64_t>(got, count - written));
    work.WriteAll(chunk.data(), take);
    written += static_cast<std::int64_t>(take);
  }
}

bool ExtractBootImage(const TPayloadSource& source, TCheckedRelease& release, TImageWork& work,
                      TPayloadHost& host) {
  // The main image and the trailer lie behind the boot image: lengths of 1000 and 5000 give 6000
  // plus TrailerSize.
  const std::int64_t distance = std::int64_t(source.BootLength) + source.MainLength + TrailerSize;
  return ExtractImage(BootImage, source.BootLength, distance, source, release, work, host);
}

bool ExtractMainImage(const TPayloadSource& source, TCheckedRelease& release, TImageWork& work,
                      TPayloadHost& host) {
  const std::int64_t distance = std::int64_t(source.MainLength) + TrailerSize;
  return ExtractImage(MainImage, source.MainLength, distance, source, release, work, host);
}

bool ExpandBootImage(const TCheckedRelease& release, TImageWork& work, TPayloadHost& host) {
  return ExpandImage(TReleaseImage::Boot, release, work, host);
}

bool ExpandMainImage(const TCheckedRelease& release, TImageWork& work, TPayloadHost& host) {
  return ExpandImage(TReleaseImage::Main, release, work, host);
}

// The sound lies ahead of both images, so their lengths count towards its distance. Only a program
// file that cannot be opened is passed over; later failures throw.
void ExtractSound(const TPayloadSource& source, TLogSink& log) {
  auto program = TFile::TryOpenRead(source.OwnPath);
  if (!program) return;
  if (source.DebugMode) log.LogEvent(QString::fromLatin1(ExtractingSound));
  const QString path = WorkFilePath(QString::fromLatin1(SoundFile));
  TFile sound = CreateWorkFile(path);
  const std::int64_t distance =
      std::int64_t(source.BootLength) + source.MainLength + SoundLength + TrailerSize;
  CopyPayloadRange(*program, sound, SoundLength, distance);
  sound.Close();
  program.reset();
  SetFinishedAttributes(path);
}
