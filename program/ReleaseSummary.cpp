/*
 * Reads the trailer at the end of a program file and words it as lines for the terminal.
 * DescribeRelease opens the file and turns a failure into a single line; Describe finds where the
 * executable image ends, parses the trailer behind it and lists its fields. Damage that still
 * leaves the fields readable is reported among the other lines. The lengths and digests shown are
 * the trailer's own claims: no image is read here.
 */
#include "program/ReleaseSummary.h"

#include <fcntl.h>

#include <cerrno>
#include <exception>

#include "messages/Codepage.h"
#include "messages/Diagnostics.h"
#include "messages/Errors.h"
#include "payload/Elf.h"
#include "payload/FileIo.h"
#include "payload/Trailer.h"

namespace {

// On Linux this link leads to the running executable itself, even when its path has since been
// renamed or replaced.
constexpr char OwnProgram[] = "/proc/self/exe";

// Decodes first, so that the test sees the characters that would be printed. Each control
// character becomes one "?", which keeps the length.
QString Visible(const QByteArray& text) {
  QString shown = FromWindows1252(text);
  // A trailer's text reaches the terminal: none of its control characters may act on it.
  for (QChar& c : shown) {
    if (IsControlCharacter(c)) c = QLatin1Char('?');
  }
  return shown;
}

QStringList Describe(TFile& program) {
  QString why;
  const auto imageEnd = ElfImageEnd(program, &why);
  if (!imageEnd) return {QStringLiteral("Firmware release: unknown: the program file %1").arg(why)};
  // Can be negative when the file is shorter than its ELF headers say; the signed comparison below
  // then takes the "none" answer too.
  const std::int64_t behind = program.Size() - *imageEnd;
  if (behind < TrailerSize)
    return {
        QStringLiteral("Firmware release: none (nothing lies behind the executable image: "
                       "this is the bare program, or it was stripped)")};
  TTrailerBuffer buffer{};
  // The trailer is the last TrailerSize bytes of the file, hence the seek from the end. A short
  // read counts as a failure, so ParseTrailer gets a full buffer.
  if (!program.Seek(-TrailerSize, SEEK_END) ||
      program.Read(buffer.data(), buffer.size()) != buffer.size())
    return {QStringLiteral("Firmware release: unknown: its trailer cannot be read")};
  TTrailerFields fields;
  try {
    // Only the overflow is answered here; any other standard exception goes up to DescribeRelease,
    // which reports its text.
    fields = ParseTrailer(buffer);
  } catch (const EIntOverflow&) {
    return {
        QStringLiteral("Firmware release: damaged: its trailer names an image length above "
                       "2^31 bytes")};
  }

  QStringList lines;
  lines << QStringLiteral("Firmware release: %1").arg(Visible(fields.Ati3Response));
  // The first operand is widened so that the whole sum is made in 64 bits: two lengths of
  // 2,000,000,000 bytes add up to 4,000,000,000, above the 32-bit limit of 2,147,483,647.
  const std::int64_t payload =
      std::int64_t(SoundLength) + fields.BootLength + fields.MainLength + TrailerSize;
  if (payload > behind)
    lines << QStringLiteral(
                 "  damaged:    its pieces (%1 bytes) do not fit into the %2 bytes "
                 "behind the executable image")
                 .arg(payload)
                 .arg(behind);
  if (!fields.BuiltFor.isEmpty())
    lines << QStringLiteral("  built for:  %1").arg(Visible(fields.BuiltFor));
  // A null name marks a language number outside the known ones. The number itself is then shown,
  // and LanguageCode is not called for it.
  const char* language = LanguageName(fields.TrailerLanguage);
  lines << QStringLiteral("  language:   %1")
               .arg(language ? QStringLiteral("%1 (%2)").arg(
                                   QLatin1String(language),
                                   QLatin1String(LanguageCode(fields.TrailerLanguage)))
                             : QStringLiteral("%1, none of the five (damaged)")
                                   .arg(fields.TrailerLanguage));
  // The length decides whether there is an image; a model named beside a length of 0 is not shown.
  const auto image = [&](const char* name, std::int32_t length, const QByteArray& model) {
    if (length == 0) return QStringLiteral("%1 image: none").arg(QLatin1String(name));
    return QStringLiteral("%1 image for model %2")
        .arg(QLatin1String(name),
             model.isEmpty() ? QStringLiteral("(none named)") : Visible(model));
  };
  // One `arg` call with all three texts replaces in a single pass, so a "%1" inside a model name
  // stays as it is.
  lines << QStringLiteral("  images:     %1; %2%3")
               .arg(image("boot", fields.BootLength, fields.BootModel),
                    image("main", fields.MainLength, fields.MainModel),
                    fields.IgnoreModel ? QStringLiteral(" (model checks skipped)") : QString());
  const QString countries = CountryList(fields.AllowedCountries);
  lines << QStringLiteral("  countries:  %1")
               .arg(countries.isEmpty() ? QStringLiteral("none") : countries);
  if (fields.Digests) {
    // Only images with a length are named, since the digest of an absent image would say nothing.
    QStringList kept;
    if (fields.BootLength != 0)
      kept << QStringLiteral("boot %1").arg(ImageDigestText(fields.Digests->Boot));
    if (fields.MainLength != 0)
      kept << QStringLiteral("main %1").arg(ImageDigestText(fields.Digests->Main));
    lines << QStringLiteral("  digests:    the images carry digests of their text (%1)")
                 .arg(kept.join(QStringLiteral(", ")));
  } else {
    lines << QStringLiteral(
        "  digests:    none (a release made before digests were kept: its images are checked "
        "by their records' checksums only)");
  }
  return lines;
}

}  // namespace

QStringList DescribeRelease(const QString& programPath) {
  int error = 0;
  auto program = TFile::TryOpenRead(programPath, &error);
  if (!program)
    return {QStringLiteral("Firmware release: unknown: the program file cannot be read (%1)")
                .arg(SystemReason(error))};
  // Reading can still throw after the file was opened; the caller then gets a line to print
  // instead of an exception.
  try {
    return Describe(*program);
  } catch (const std::exception& e) {
    return {QStringLiteral("Firmware release: unknown: %1").arg(QString::fromLocal8Bit(e.what()))};
  }
}

QStringList DescribeOwnRelease() {
  return DescribeRelease(QString::fromLatin1(OwnProgram));
}
