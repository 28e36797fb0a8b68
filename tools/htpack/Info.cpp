// htpack info: the release a flash utility carries, field by field, and a check of each piece.

#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include "Cli.h"
#include "Files.h"
#include "messages/LogSink.h"
#include "payload/FileIo.h"
#include "payload/Release.h"
#include "payload/Trailer.h"
#include "payload/Wave.h"

namespace {

constexpr std::uint8_t LanguageCount = 5;

const char Usage[] = R"(Usage: htpack info FILE
Lists the release that the flash utility FILE carries (the trailer's fields, as the utility
shows them in debug mode) and checks each piece: the executable image ends where the release
begins, the images are complete streams of Intel HEX text whose digests, when the release
keeps them, match, the sound is one the utility can play. Ends with "payload ok" (exit
status 0) or "payload damaged" (exit status 1).

Options:
  -h, --help   show this help and exit
)";

class TPrintLog : public TLogSink {
 public:
  void LogEvent(const QString& text) override { Print(text); }
};

// Checks a whole program file with its release, printing the trailer and each finding.
bool CheckRelease(const TCommand& cmd, const QString& path, const QByteArray& file) {
  if (file.size() < TrailerSize) {
    cmd.Fail(QStringLiteral("the file is shorter than the %1-byte trailer").arg(TrailerSize));
    return false;
  }
  TTrailerBuffer buffer{};
  std::copy_n(Bytes(file).end() - TrailerSize, TrailerSize, buffer.begin());
  TTrailerFields fields;
  try {
    fields = ParseTrailer(buffer);
  } catch (const std::exception& e) {
    cmd.Fail(QStringLiteral("the trailer cannot be read: %1 (a length above 2^31)").arg(e.what()));
    return false;
  }
  TPrintLog log;
  DumpTrailer(fields, log);

  bool ok = true;
  const auto finding = [&ok](bool good, const QString& what) {
    Print(QStringLiteral("%1: %2").arg(good ? "ok    " : "FAILED", what));
    ok = ok && good;
  };
  finding(fields.TrailerLanguage < LanguageCount,
          QStringLiteral("language %1 is one of the five").arg(fields.TrailerLanguage));
  const std::int64_t payload =
      std::int64_t(SoundLength) + fields.BootLength + fields.MainLength + TrailerSize;
  finding(payload <= file.size(), QStringLiteral("payload of %1 bytes lies inside the %2-byte file")
                                      .arg(payload)
                                      .arg(file.size()));
  if (payload > file.size()) return false;

  // The release as the utility checks it before a flash.
  std::optional<TFile> program;
  try {
    program = TFile::OpenRead(path);
  } catch (const std::exception& e) {
    cmd.Fail(QString::fromLocal8Bit(e.what()));
    return false;
  }
  const TReleaseLayout layout =
      TReleaseLayout::Of(*program, fields.BootLength, fields.MainLength, fields.Digests);
  // Not damage: an older release, whose images only their records' checksums guard.
  if (!fields.Digests) Print(QStringLiteral("note  : %1").arg(NoDigestsNote()));
  const std::int64_t releaseStart = file.size() - payload;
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
      Print(QStringLiteral("ok    : no %1 image").arg(name));
      return;
    }
    // Not damage, but what the utility will do with the image.
    if (model.isEmpty() && !fields.IgnoreModel)
      Print(QStringLiteral("note  : %1 image names no model and the model checks are not "
                           "skipped: the utility %2")
                .arg(name, which == TReleaseImage::Boot
                               ? QStringLiteral("skips it")
                               : QStringLiteral("refuses it at the model check")));
    const TImageCheck check = CheckImage(*program, layout, which);
    if (!check.Ok()) {
      finding(false, QStringLiteral("%1 image: %2").arg(name, check.Fault));
      return;
    }
    if (check.Packed)
      finding(true, QStringLiteral("%1 image expands to %2 bytes, as its stream header says")
                        .arg(name)
                        .arg(check.ExpandedSize));
    else
      Print(QStringLiteral("note  : %1 image is stored without a stream header: its %2 bytes "
                           "are sent as they stand")
                .arg(name)
                .arg(check.ExpandedSize));
    finding(true, QStringLiteral("%1 image is Intel HEX, %2 records, %3 data bytes")
                      .arg(name)
                      .arg(check.Records)
                      .arg(check.DataBytes));
    if (check.DigestMatched)
      finding(true, QStringLiteral("%1 image's text matches the release's digest of it").arg(name));
  };
  image(TReleaseImage::Boot, fields.BootLength, fields.BootModel);
  image(TReleaseImage::Main, fields.MainLength, fields.MainModel);
  QString why;
  const auto wave =
      CheckWave(Bytes(file.mid(static_cast<qsizetype>(releaseStart), SoundLength)), &why);
  finding(wave.has_value(), wave ? QStringLiteral("sound: %1").arg(DescribeWave(*wave))
                                 : QStringLiteral("sound %1").arg(why));
  return ok;
}

}  // namespace

int Info(const QStringList& arguments) {
  const TCommand cmd(QStringLiteral("info"));
  QCommandLineParser parser;
  if (const auto done = cmd.Parse(parser, arguments, {}, Usage)) return *done;
  const QStringList files = parser.positionalArguments();
  if (files.size() != 1)
    return cmd.Usage(files.isEmpty() ? QStringLiteral("no file given")
                                     : QStringLiteral("takes one file, not %1").arg(files.size()));
  if (files.first().isEmpty()) return cmd.Usage(QStringLiteral("the file name is empty"));
  QString why;
  const auto file = ReadPlainFile(files.first(), std::numeric_limits<qsizetype>::max(), &why);
  if (!file) return cmd.Fail(files.first() + why);
  const bool ok = CheckRelease(cmd, files.first(), *file);
  Print(ok ? QStringLiteral("payload ok") : QStringLiteral("payload damaged"));
  return ok ? ExitOk : ExitFailed;
}
