#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "payload/Trailer.h"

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
  // An image's stream header names another number of coded bytes than the image holds, or an
  // image without a valid stream header (which the expansion copies unchanged) is no Intel HEX
  // text either.
  ReleaseStreamHeader = -4,
  // An image's expanded text is no well-formed Intel HEX (a record, a checksum, the end).
  ReleaseHexText = -5,
  // A work file does not hold the text that was checked.
  ReleaseWorkFileChanged = -6,
  // (-7 was a warning sound the checks disliked: the sound never reaches the modem, so it no
  // longer stops a flash; the start-up check still reports it.)
  // An image's expanded text differs from the digest the release carries for it: damage that
  // kept every record's checksum.
  ReleaseDigest = -8,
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
  std::optional<TImageDigests> Digests;  // the trailer's, when the release carries them

  // The layout of the open program file under the trailer's lengths.
  static TReleaseLayout Of(TFile& program, std::int32_t bootLength, std::int32_t mainLength,
                           const std::optional<TImageDigests>& digests = std::nullopt);
};

// The verdict on one image, and what the later steps compare their work files with.
struct TImageCheck {
  TReleaseImage Image = TReleaseImage::Main;
  int Failure = 0;             // 0 when the image is sound, else a TReleaseFailure
  QString Fault;               // what is wrong and where
  QByteArray ExpandedDigest;   // SHA-256 of the expanded text
  bool Packed = true;          // false for an image stored without a stream header
  bool DigestMatched = false;  // the release carries a digest of the image, and the text has it
  std::int64_t ExpandedSize = 0;
  int Records = 0;
  std::int64_t DataBytes = 0;

  bool Ok() const { return Failure == 0; }
};

// Expands the image in the open program file, as the boot loader would get it, and checks
// its place, its stream header, its expanded size, its Intel HEX text and, when the release
// carries one, its digest. An image without a valid stream header is taken as the expansion
// takes it: as its own text. Holds no more than one block of the image in memory.
TImageCheck CheckImage(TFile& program, const TReleaseLayout& layout, TReleaseImage image);

// Why the warning sound in its place in the open program file is no playable RIFF/WAVE file
// (the checks `htpack build` makes); empty when it is one.
std::optional<QString> CheckSound(TFile& program, const TReleaseLayout& layout);

// The images one flash sends, checked once at its first extraction step; the expansions that
// follow compare their HEX work files with these verdicts.
struct TCheckedRelease {
  bool Done = false;
  std::vector<TImageCheck> Images;

  const TImageCheck* Find(TReleaseImage image) const;
  // The first image that failed; null when all are sound.
  const TImageCheck* FirstFailure() const;
};

// Every image of the release in `programPath` checked now, for a report of a run whose flash did
// not check them; no image where the program file cannot be read.
TCheckedRelease CheckReleaseImages(const QString& programPath, std::int32_t bootLength,
                                   std::int32_t mainLength);

// The SHA-256 digest of a file's bytes; empty when it cannot be read.
QByteArray FileDigest(const QString& path);

// The check of the utility's own program file at start-up: a trailer behind the executable
// image, a language the catalogue has, every piece in place, the warning sound a playable
// RIFF/WAVE file, and every image sound. `Missing` when nothing of a release lies behind the
// executable image (a stripped program). `Notes` say what is no damage but worth knowing (a
// release without digests).
struct TReleaseReport {
  bool Ok = false;
  bool Missing = false;
  QStringList Faults;
  QStringList Notes;
  // The images as the check found them (their digests), as far as it got to them.
  TCheckedRelease Checked;
};

// What a release without digests means for its check.
QString NoDigestsNote();

TReleaseReport CheckProgramRelease(const QString& programPath);
