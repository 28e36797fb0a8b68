#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

class TFile;

// The failure codes logged behind "Flash data integrity check failed.  Failure code " when a
// flash finds its release unusable. Nothing has been sent to the modem when one is logged.
enum TReleaseFailure : int {
  // The program file cannot be opened or read.
  ReleaseUnreadable = -1,
  // An image expands to another size than its stream header names.
  ReleaseExpandedSize = -2,
  // An image is absent, or does not lie between the executable image and the trailer.
  ReleaseOutOfPlace = -3,
  // An image does not start with a valid stream header, or its header names another number
  // of coded bytes than the image holds.
  ReleaseStreamHeader = -4,
  // An image's expanded text is no well-formed Intel HEX (a record, a checksum, the end).
  ReleaseHexText = -5,
  // A work file does not hold the text that was checked.
  ReleaseWorkFileChanged = -6,
  // The warning sound in front of the images is no playable RIFF/WAVE file: the pieces are
  // not where the trailer says, or the release was changed.
  ReleaseSound = -7,
};

enum class TReleaseImage { Boot, Main };

// "boot" or "main", as the diagnostics name the images.
QString ImageName(TReleaseImage image);

// Where a release lies in its program file: the pieces are measured back from the end of the
// file by the trailer's lengths, and all of them must lie behind the executable image.
struct TReleaseLayout {
  std::int64_t FileSize = 0;
  std::optional<std::int64_t> ImageEnd;  // empty when the executable image cannot be read
  QString ImageEndFault;                 // why it cannot
  std::int32_t BootLength = 0;
  std::int32_t MainLength = 0;

  // The layout of the open program file under the trailer's lengths.
  static TReleaseLayout Of(TFile& program, std::int32_t bootLength, std::int32_t mainLength);
};

// The verdict on one image, and what the later steps compare their work files with.
struct TImageCheck {
  TReleaseImage Image = TReleaseImage::Main;
  int Failure = 0;            // 0 when the image is sound, else a TReleaseFailure
  QString Fault;              // what is wrong and where
  QByteArray ExpandedDigest;  // SHA-256 of the expanded text
  std::int64_t ExpandedSize = 0;
  int Records = 0;
  std::int64_t DataBytes = 0;

  bool Ok() const { return Failure == 0; }
};

// Expands the image in the open program file, as the boot loader would get it, and checks
// its place, its stream header, its expanded size and its Intel HEX text. Holds no more than
// one block of the image in memory.
TImageCheck CheckImage(TFile& program, const TReleaseLayout& layout, TReleaseImage image);

// Why the warning sound in its place in the open program file is no playable RIFF/WAVE file
// (the checks `htpack build` makes); empty when it is one.
std::optional<QString> CheckSound(TFile& program, const TReleaseLayout& layout);

// The images one flash sends, checked once at its first extraction step, with the sound in
// front of them; the expansions that follow compare their HEX work files with these verdicts.
struct TCheckedRelease {
  bool Done = false;
  std::vector<TImageCheck> Images;
  std::optional<QString> SoundFault;

  const TImageCheck* Find(TReleaseImage image) const;
  // The first image that failed; null when all are sound.
  const TImageCheck* FirstFailure() const;
};

// The SHA-256 digest of a file's bytes; empty when it cannot be read.
QByteArray FileDigest(const QString& path);

// The check of the utility's own program file at start-up: a trailer behind the executable
// image, a language the catalogue has, every piece in place, the warning sound a playable
// RIFF/WAVE file, and every image sound. `Missing` when nothing of a release lies behind the
// executable image (a stripped program).
struct TReleaseReport {
  bool Ok = false;
  bool Missing = false;
  QStringList Faults;
};

TReleaseReport CheckProgramRelease(const QString& programPath);
