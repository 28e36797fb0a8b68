/*
 * Takes a flash utility's release apart from its end: the trailer is the last TrailerSize bytes of
 * the file, and the lengths in it place the sound, the boot image and the main image in front of
 * it. InspectRelease parses the trailer, lays out the parts, then has the image and sound checks
 * run on them and records each result as a finding. A failed finding clears a running flag, while
 * a note leaves it alone. That flag reaches Ok at the very end, so an early return leaves Ok
 * false.
 */
#include "Inspect.h"

#include <algorithm>
#include <exception>

#include "Cli.h"
#include "messages/Codepage.h"
#include "payload/FileIo.h"

namespace {

// An exclusive bound: languages 0 to 4 pass and 5 fails.
constexpr std::uint8_t LanguageCount = 5;

}  // namespace

// The pointer leads into Parts and holds until that vector changes. An image of length zero has no
// entry, so asking for "boot image" can give null even in a good release.
const TPart* TInspection::Part(const QString& name) const {
  for (const TPart& part : Parts) {
    if (part.Name == name) return &part;
  }
  return nullptr;
}

// Two lower-case digits for each byte, so the bytes 0x0A 0xFF become "0aff".
QString Sha256Text(const QByteArray& digest) {
  return QString::fromLatin1(digest.toHex());
}

QString TrailerText(const QByteArray& text) {
  return FromWindows1252(text);
}

TInspection InspectRelease(const QString& path, const QByteArray& file, QString* fatal) {
  TInspection found;
  found.FileSize = file.size();
  // The copy below steps back TrailerSize bytes from the end, which would start before the buffer
  // in a shorter file.
  if (file.size() < TrailerSize) {
    *fatal = QStringLiteral("the file is shorter than the %1-byte trailer").arg(TrailerSize);
    return found;
  }
  std::copy_n(Bytes(file).end() - TrailerSize, TrailerSize, found.Trailer.begin());
  try {
    found.Fields = ParseTrailer(found.Trailer);
  } catch (const std::exception& e) {
    *fatal = QStringLiteral("the trailer cannot be read: %1 (a length above 2^31)").arg(e.what());
    return found;
  }
  const TTrailerFields& fields = *found.Fields;

  bool ok = true;
  // Findings keep the order of the calls, and one failure is enough to make the final result
  // false.
  const auto finding = [&](bool good, const QString& what) {
    found.Findings.push_back({good ? TFindingKind::Ok : TFindingKind::Failed, what});
    ok = ok && good;
  };
  const auto note = [&](const QString& what) {
    found.Findings.push_back({TFindingKind::Note, what});
  };

  finding(fields.TrailerLanguage < LanguageCount,
          QStringLiteral("language %1 is one of the five").arg(fields.TrailerLanguage));
  // Converting the first term makes the whole sum 64-bit; two large 32-bit lengths could overflow
  // otherwise.
  const std::int64_t payload =
      std::int64_t(SoundLength) + fields.BootLength + fields.MainLength + TrailerSize;
  finding(payload <= file.size(), QStringLiteral("payload of %1 bytes lies inside the %2-byte file")
                                      .arg(payload)
                                      .arg(file.size()));
  // All offsets below rest on this: a larger payload would make releaseStart negative. The failed
  // finding carries the reason here, and fatal stays untouched.
  if (payload > file.size()) {
    found.Ok = false;
    return found;
  }
  // In a file of 1000 bytes with a payload of 300, the program is bytes 0 to 699 and the sound
  // begins at 700.
  const std::int64_t releaseStart = file.size() - payload;
  found.Parts.push_back({QStringLiteral("program"), 0, releaseStart});
  found.Parts.push_back({QStringLiteral("sound"), releaseStart, SoundLength});
  std::int64_t at = releaseStart + SoundLength;
  if (fields.BootLength > 0)
    found.Parts.push_back({QStringLiteral("boot image"), at, fields.BootLength});
  at += fields.BootLength;
  if (fields.MainLength > 0)
    found.Parts.push_back({QStringLiteral("main image"), at, fields.MainLength});
  found.Parts.push_back({QStringLiteral("trailer"), file.size() - TrailerSize, TrailerSize});

  // The release as the utility checks it before a flash.
  std::optional<TFile> program;
  try {
    // The image checks read through this handle while the trailer and the sound come from `file`,
    // so both must hold the same contents.
    program = TFile::OpenRead(path);
  } catch (const std::exception& e) {
    *fatal = QString::fromLocal8Bit(e.what());
    return found;
  }
  const TReleaseLayout layout =
      TReleaseLayout::Of(*program, fields.BootLength, fields.MainLength, fields.Digests);
  // Not damage: an older release, whose images only their records' checksums guard.
  if (!fields.Digests) note(NoDigestsNote());
  if (!layout.ImageEnd)
    finding(false,
            QStringLiteral("the program in front of the release %1").arg(layout.ImageEndFault));
  else
    finding(*layout.ImageEnd == releaseStart,
            QStringLiteral("the executable image ends at byte %1, where the release begins (%2)")
                .arg(*layout.ImageEnd)
                .arg(releaseStart));

  const auto image = [&](TReleaseImage which, std::int32_t length, const QByteArray& model) {
    const QString name = ImageName(which);
    if (length == 0) {
      finding(true, QStringLiteral("no %1 image").arg(name));
      return;
    }
    // Not damage, but what the utility will do with the image.
    if (model.isEmpty() && !fields.IgnoreModel)
      note(QStringLiteral("%1 image names no model and the model checks are not skipped: the "
                          "utility %2")
               .arg(name, which == TReleaseImage::Boot
                              ? QStringLiteral("skips it")
                              : QStringLiteral("refuses it at the model check")));
    // The result is stored before it is tested, so a failed check can still be looked up through
    // Image. An absent image returned earlier and leaves its optional empty.
    const TImageCheck check = CheckImage(*program, layout, which);
    (which == TReleaseImage::Boot ? found.Boot : found.Main) = check;
    if (!check.Ok()) {
      QString fault = QStringLiteral("%1 image: %2").arg(name, check.Fault);
      if (check.Failure == ReleaseDigest)
        fault += QStringLiteral(" (SHA-256 of the text: %1)").arg(Sha256Text(check.ExpandedDigest));
      finding(false, fault);
      return;
    }
    if (check.Packed)
      finding(true, QStringLiteral("%1 image expands to %2 bytes, as its stream header says")
                        .arg(name)
                        .arg(check.ExpandedSize));
    else
      note(QStringLiteral("%1 image is stored without a stream header: its %2 bytes are sent as "
                          "they stand")
               .arg(name)
               .arg(check.ExpandedSize));
    finding(true, QStringLiteral("%1 image is Intel HEX, %2 records, %3 data bytes")
                      .arg(name)
                      .arg(check.Records)
                      .arg(check.DataBytes));
    if (check.DigestMatched)
      finding(true, QStringLiteral("%1 image's text matches the release's digest of it: SHA-256 "
                                   "%2 begins with %3")
                        .arg(name, Sha256Text(check.ExpandedDigest),
                             ImageDigestText(ImageDigestOf(check.ExpandedDigest))));
    else
      note(QStringLiteral("%1 image's text has SHA-256 %2; the release keeps no digest of it")
               .arg(name, Sha256Text(check.ExpandedDigest)));
  };
  image(TReleaseImage::Boot, fields.BootLength, fields.BootModel);
  image(TReleaseImage::Main, fields.MainLength, fields.MainModel);
  QString why;
  // The payload test guarantees that the slice has its full length. The temporary from mid lives
  // until the end of this statement, so the view of it must not be kept longer.
  found.Sound = CheckWave(Bytes(file.mid(static_cast<qsizetype>(releaseStart), SoundLength)), &why);
  finding(found.Sound.has_value(), found.Sound
                                       ? QStringLiteral("sound: %1").arg(DescribeWave(*found.Sound))
                                       : QStringLiteral("sound %1").arg(why));
  found.Ok = ok;
  return found;
}
