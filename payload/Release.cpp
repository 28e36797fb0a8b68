/*
 * Verifies the payload appended to a program file, which lies behind the executable image in the
 * order warning sound, boot image, main image, trailer. Positions are computed backwards from the
 * end of the file, so a TReleaseLayout needs the trailer's lengths before CheckImage or CheckSound
 * can locate a piece. CheckImage streams one image through the decoder into the Intel HEX checker
 * and the hash, and returns damage as a verdict. CheckProgramRelease reads the trailer itself and
 * gathers faults in a report, while CheckReleaseImages gets the lengths from its caller and keeps
 * only image verdicts.
 */
#include "payload/Release.h"

#include <fcntl.h>

#include <array>
#include <cstring>
#include <exception>
#include <memory>

#include "messages/Errors.h"
#include "payload/Elf.h"
#include "payload/FileIo.h"
#include "payload/IntelHex.h"
#include "payload/LZ.h"
#include "payload/Sha256.h"
#include "payload/Trailer.h"
#include "payload/Wave.h"

namespace {

constexpr std::size_t ReadBlock = 32000;
constexpr int LanguageCount = 5;

TImageCheck Failed(TImageCheck check, int failure, const QString& fault) {
  check.Failure = failure;
  check.Fault = fault;
  return check;
}

// Distance of an image's first byte from the end of the program file.
std::int64_t Distance(const TReleaseLayout& layout, TReleaseImage image) {
  // Widened to 64 bits before adding, since lengths near 2^31 would overflow a 32-bit sum. With a
  // main image of 1000 bytes and a boot image of 200, main begins 1000 + TrailerSize bytes before
  // the end of the file and boot 1200 + TrailerSize.
  const std::int64_t main = std::int64_t(layout.MainLength) + TrailerSize;
  return image == TReleaseImage::Main ? main : main + layout.BootLength;
}

}  // namespace

QString ImageName(TReleaseImage image) {
  return image == TReleaseImage::Boot ? QStringLiteral("boot") : QStringLiteral("main");
}

QString NoDigestsNote() {
  return QStringLiteral(
      "the release carries no digests of its images (it was made before they were kept): its "
      "images are checked by their records' checksums only");
}

TReleaseLayout TReleaseLayout::Of(TFile& program, std::int32_t bootLength, std::int32_t mainLength,
                                  const std::optional<TImageDigests>& digests) {
  TReleaseLayout layout;
  layout.FileSize = program.Size();
  layout.BootLength = bootLength;
  layout.MainLength = mainLength;
  layout.Digests = digests;
  layout.ImageEnd = ElfImageEnd(program, &layout.ImageEndFault);
  return layout;
}

TImageCheck CheckImage(TFile& program, const TReleaseLayout& layout, TReleaseImage image) {
  TImageCheck check;
  check.Image = image;
  const QString name = ImageName(image);
  const std::int64_t length = image == TReleaseImage::Boot ? layout.BootLength : layout.MainLength;
  if (length <= 0)
    return Failed(check, ReleaseOutOfPlace,
                  QStringLiteral("the release carries no %1 image").arg(name));
  if (!layout.ImageEnd)
    return Failed(
        check, ReleaseOutOfPlace,
        QStringLiteral("the program file's executable image %1").arg(layout.ImageEndFault));
  const std::int64_t start = layout.FileSize - Distance(layout, image);
  const std::int64_t imageEnd = *layout.ImageEnd;
  // Testing the start is enough, because the image's end is fixed by its distance from the end of
  // the file. A start equal to imageEnd is allowed: that is the first byte behind the executable
  // image.
  if (start < imageEnd)
    return Failed(check, ReleaseOutOfPlace,
                  QStringLiteral("its %1 bytes would begin at byte %2 of the %3-byte program file, "
                                 "inside the executable image, which ends at byte %4")
                      .arg(length)
                      .arg(start)
                      .arg(layout.FileSize)
                      .arg(imageEnd));

  std::array<std::uint8_t, LZHeaderSize> headerBytes{};
  // An image shorter than a header is read only to its own length, so bytes of the piece behind it
  // cannot pass for part of a header; it then counts as having none.
  const auto headerLength = static_cast<std::size_t>(std::min<std::int64_t>(length, LZHeaderSize));
  if (!program.Seek(start, SEEK_SET) ||
      program.Read(headerBytes.data(), headerLength) != headerLength)
    return Failed(check, ReleaseUnreadable,
                  QStringLiteral("the program file ends before the image's %1 bytes at byte %2")
                      .arg(length)
                      .arg(start));
  const auto header = headerLength == LZHeaderSize ? ParseLZHeader(headerBytes) : std::nullopt;
  // The expansion copies an image without a valid header unchanged: its text is the image.
  check.Packed = header.has_value();
  const std::int64_t expected = header ? header->ExpandedSize : length;
  // The coded bytes are everything behind the header: an image of LZHeaderSize + 500 bytes needs a
  // header that names 500. A negative expanded size is refused here too, before it could serve as
  // the limit of the loop below.
  if (header && (header->CompressedSize != length - LZHeaderSize || header->ExpandedSize < 0))
    return Failed(check, ReleaseStreamHeader,
                  QStringLiteral("its stream header (at byte %1) names %2 coded bytes, the "
                                 "image holds %3")
                      .arg(start)
                      .arg(header->CompressedSize)
                      .arg(length - LZHeaderSize));

  TSha256 digest;
  TIntelHexChecker hex;
  std::int64_t produced = 0;
  // The decoder delivers its text here through the callback and a headerless image directly, so
  // both are counted, checked and hashed alike. With 1000 bytes expected and two blocks of 600,
  // the second brings produced to 1200 and is neither checked nor hashed.
  const auto text = [&](std::span<const std::uint8_t> block) {
    produced += static_cast<std::int64_t>(block.size());
    // An image that outgrows its header is damaged; what it produces beyond is not looked at.
    // From a fault in its text on, only its size is still to be learnt.
    if (produced > expected || hex.Failed()) return;
    hex.Feed(block);
    if (!hex.Failed()) digest.Add(block);
  };
  TLZDecoder decoder(text);
  // Without a header, the bytes read as a possible header are text themselves, so reading starts
  // again at the image's first byte.
  program.Seek(header ? start + LZHeaderSize : start, SEEK_SET);
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(ReadBlock);
  std::int64_t left = header ? length - LZHeaderSize : length;
  while (left > 0 && produced <= expected) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, ReadBlock));
    const std::size_t got = program.Read(buffer.get(), want);
    // A read may return fewer bytes than wanted, which is why left shrinks by got; zero bytes
    // while some are still due means that the file has ended.
    if (got == 0)
      return Failed(
          check, ReleaseUnreadable,
          QStringLiteral("the program file ends %1 bytes before the image's end").arg(left));
    if (header)
      decoder.Feed(std::span(buffer.get(), got));
    else
      text(std::span(buffer.get(), got));
    left -= static_cast<std::int64_t>(got);
  }
  // Finish has to precede the size test, because whatever text the decoder still hands over counts
  // in produced.
  if (header) decoder.Finish();
  // Size is judged before the HEX text, so an expansion that stops short is reported as a wrong
  // size. As the loop ends early on an excess, no exact figure exists for it: with 1000 expected,
  // 1200 produced reads "more than 1000", whereas 900 reads "900".
  if (produced != expected)
    return Failed(check, ReleaseExpandedSize,
                  QStringLiteral("it expands to %1%2 bytes, its stream header says %3")
                      .arg(produced > expected ? QStringLiteral("more than ") : QString())
                      .arg(produced > expected ? expected : produced)
                      .arg(expected));
  const TIntelHexCheck hexText = hex.Finish();
  // A damaged header and a damaged text stored without one look alike here, so the message names
  // both possibilities and the failure takes the stream header's code.
  if (!hexText.Ok && !header)
    return Failed(check, ReleaseStreamHeader,
                  QStringLiteral("no valid stream header at byte %1 of the program file, and "
                                 "as it stands (the expansion copies it unchanged) it is no "
                                 "Intel HEX text: record %2: %3")
                      .arg(start)
                      .arg(hexText.ErrorLine)
                      .arg(hexText.Error));
  if (!hexText.Ok)
    return Failed(check, ReleaseHexText,
                  QStringLiteral("its Intel HEX text is damaged at record %1 (byte %2 of the "
                                 "expanded text): %3")
                      .arg(hexText.ErrorLine)
                      .arg(hexText.ErrorOffset)
                      .arg(hexText.Error));
  // Filled in only once size and text are right: an earlier failure leaves ExpandedDigest empty,
  // while a digest mismatch below returns with it set.
  check.ExpandedDigest = digest.Result();
  check.ExpandedSize = produced;
  check.Records = hexText.Records;
  check.DataBytes = hexText.DataBytes;
  if (layout.Digests) {
    const TImageDigest& kept =
        image == TReleaseImage::Boot ? layout.Digests->Boot : layout.Digests->Main;
    const TImageDigest found = ImageDigestOf(check.ExpandedDigest);
    if (found != kept)
      return Failed(check, ReleaseDigest,
                    QStringLiteral("its expanded text (%1 bytes, %2 records, every checksum "
                                   "right) has digest %3, the release's digest of it is %4")
                        .arg(produced)
                        .arg(hexText.Records)
                        .arg(ImageDigestText(found), ImageDigestText(kept)));
    check.DigestMatched = true;
  }
  return check;
}

std::optional<QString> CheckSound(TFile& program, const TReleaseLayout& layout) {
  const std::int64_t distance =
      std::int64_t(SoundLength) + layout.BootLength + layout.MainLength + TrailerSize;
  const std::int64_t start = layout.FileSize - distance;
  // Without a readable executable image this test is skipped; the test for a negative start below
  // still refuses lengths larger than the file.
  if (layout.ImageEnd && start < *layout.ImageEnd)
    return QStringLiteral(
               "its %1 bytes would begin at byte %2, inside the executable image, "
               "which ends at byte %3")
        .arg(SoundLength)
        .arg(start)
        .arg(*layout.ImageEnd);
  QByteArray sound(SoundLength, '\0');
  if (start < 0 || !program.Seek(start, SEEK_SET) ||
      program.Read(sound.data(), std::size_t(SoundLength)) != std::size_t(SoundLength))
    return QStringLiteral("its %1 bytes do not lie inside the program file").arg(SoundLength);
  QString why;
  if (!CheckWave(
          {reinterpret_cast<const std::uint8_t*>(sound.constData()), std::size_t(SoundLength)},
          &why))
    return QStringLiteral("the %1 bytes at byte %2 are no playable RIFF/WAVE file: it %3")
        .arg(SoundLength)
        .arg(start)
        .arg(why);
  return std::nullopt;
}

// Null means that no verdict was recorded for the image, for instance because its length was zero.
// The pointer leads into Images and holds only until that vector changes.
const TImageCheck* TCheckedRelease::Find(TReleaseImage image) const {
  for (const TImageCheck& check : Images) {
    if (check.Image == image) return &check;
  }
  return nullptr;
}

const TImageCheck* TCheckedRelease::FirstFailure() const {
  for (const TImageCheck& check : Images) {
    if (!check.Ok()) return &check;
  }
  return nullptr;
}

// The layout gets no digests here, so that comparison is left out and DigestMatched stays false,
// though a good image still has its ExpandedDigest. Done stays false as well.
TCheckedRelease CheckReleaseImages(const QString& programPath, std::int32_t bootLength,
                                   std::int32_t mainLength) {
  TCheckedRelease checked;
  if (programPath.isEmpty()) return checked;
  try {
    TFile program = TFile::OpenRead(programPath);
    const TReleaseLayout layout = TReleaseLayout::Of(program, bootLength, mainLength);
    // An image of length zero is left out instead of being recorded as a failure. If checking main
    // throws, the verdict on boot is kept.
    if (bootLength > 0) checked.Images.push_back(CheckImage(program, layout, TReleaseImage::Boot));
    if (mainLength > 0) checked.Images.push_back(CheckImage(program, layout, TReleaseImage::Main));
  } catch (const std::exception&) {
    // What could not be checked names no digest; the release's fault is the flash's own.
  }
  return checked;
}

// A readable but empty file still gives a full 32-byte digest, so it can be told from one that
// could not be opened.
QByteArray FileDigest(const QString& path) {
  auto file = TFile::TryOpenRead(path);
  if (!file) return {};
  TSha256 digest;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(ReadBlock);
  for (;;) {
    const std::size_t got = file->Read(buffer.get(), ReadBlock);
    if (got == 0) break;
    digest.Add(std::span(buffer.get(), got));
  }
  return digest.Result();
}

// Faults that leave the remaining positions unknown return at once, with Ok and Done still false.
// The others are added to the list and the check goes on, so one run can report several.
TReleaseReport CheckProgramRelease(const QString& programPath) {
  TReleaseReport report;
  int error = 0;
  auto program = TFile::TryOpenRead(programPath, &error);
  if (!program) {
    report.Faults << QStringLiteral("the program file %1 cannot be read (%2)")
                         .arg(programPath, QString::fromLocal8Bit(std::strerror(error)));
    return report;
  }
  try {
    TReleaseLayout layout = TReleaseLayout::Of(*program, 0, 0);
    if (!layout.ImageEnd) {
      report.Faults << QStringLiteral("the program file %1").arg(layout.ImageEndFault);
      return report;
    }
    const std::int64_t behind = layout.FileSize - *layout.ImageEnd;
    if (behind < TrailerSize) {
      report.Missing = true;
      report.Faults << QStringLiteral(
                           "no release lies behind the executable image (%1 bytes "
                           "there; was the program stripped?)")
                           .arg(behind);
      return report;
    }
    TTrailerBuffer buffer{};
    if (!program->Seek(-TrailerSize, SEEK_END) ||
        program->Read(buffer.data(), buffer.size()) != buffer.size()) {
      report.Faults << QStringLiteral("the trailer cannot be read");
      return report;
    }
    TTrailerFields fields;
    try {
      // A length with its top bit set would be negative as a 32-bit number; ParseTrailer throws
      // for it, so the lengths used below are never negative.
      fields = ParseTrailer(buffer);
    } catch (const EIntOverflow&) {
      report.Faults << QStringLiteral("the trailer names an image length above 2^31 bytes");
      return report;
    }
    if (fields.TrailerLanguage >= LanguageCount)
      report.Faults << QStringLiteral("the trailer names language %1, none of the five")
                           .arg(fields.TrailerLanguage);
    layout.BootLength = fields.BootLength;
    layout.MainLength = fields.MainLength;
    layout.Digests = fields.Digests;
    if (!fields.Digests) report.Notes << NoDigestsNote();
    // Summed in 64 bits, as two lengths near 2^31 would overflow. The sum may be smaller than the
    // space behind the executable image, which leaves a gap before the sound, but not larger.
    const std::int64_t payload =
        std::int64_t(SoundLength) + fields.BootLength + fields.MainLength + TrailerSize;
    if (payload > behind) {
      report.Faults << QStringLiteral(
                           "the trailer's lengths (sound %1, boot image %2, main image "
                           "%3) do not fit into the %4 bytes behind the executable "
                           "image")
                           .arg(SoundLength)
                           .arg(fields.BootLength)
                           .arg(fields.MainLength)
                           .arg(behind);
      return report;
    }
    if (const auto fault = CheckSound(*program, layout))
      report.Faults << QStringLiteral("the warning sound: %1").arg(*fault);
    if (fields.BootLength == 0 && fields.MainLength == 0)
      report.Faults << QStringLiteral("the release carries no image");
    for (const TReleaseImage image : {TReleaseImage::Boot, TReleaseImage::Main}) {
      const std::int32_t length =
          image == TReleaseImage::Boot ? fields.BootLength : fields.MainLength;
      if (length == 0) continue;
      const TImageCheck check = CheckImage(*program, layout, image);
      if (!check.Ok())
        report.Faults << QStringLiteral("the %1 image: %2").arg(ImageName(image), check.Fault);
      report.Checked.Images.push_back(check);
    }
  } catch (const EInOutError& e) {
    report.Faults << QString::fromLocal8Bit(e.what());
  }
  report.Ok = report.Faults.isEmpty();
  // Also reached after a caught read error; Images then holds the verdicts recorded before it.
  report.Checked.Done = true;
  return report;
}
