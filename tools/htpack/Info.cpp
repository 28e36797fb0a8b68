// htpack info: the release a flash utility carries, field by field, where each piece lies, and
// a check of each piece.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <limits>

#include "Cli.h"
#include "Files.h"
#include "Inspect.h"

namespace {

const char Usage[] = R"(Usage: htpack info [--json] FILE
Lists the release that the flash utility FILE carries: the trailer's fields (as the utility
shows them in debug mode, the countries as codes and names), the offset and size of each
piece in the file, and the SHA-256 of each image's expanded text. Then checks each piece:
the executable image ends where the release begins, the images are complete streams of
Intel HEX text whose digests, when the release keeps them, match, the sound is one the
utility can play. Ends with "payload ok" (exit status 0) or "payload damaged" (exit status 1).

Options:
      --json   one JSON object on standard output instead of lines
  -h, --help   show this help and exit
)";

// Indexed by the number of the finding's kind, as is FindingName below: both must keep the order
// of TFindingKind's values and gain an entry with each new kind. The prefixes are equally long, so
// the texts line up.
constexpr const char* FindingPrefix[] = {"ok    : ", "FAILED: ", "note  : "};
constexpr const char* FindingName[] = {"ok", "failed", "note"};

// For the text listing only; PrintJson writes real JSON booleans.
QString YesNo(bool value) {
  return value ? QStringLiteral("True") : QStringLiteral("False");
}

// Prints as much as the inspection found: without fields the trailer lines are left out, without
// parts the table is. The verdict line is printed in every case, also after a fatal error, when
// Info has set Ok to false.
void PrintText(const TInspection& found) {
  if (found.Fields) {
    const TTrailerFields& f = *found.Fields;
    Print(QStringLiteral("Boot Length  = %1").arg(f.BootLength));
    Print(QStringLiteral("Main Length  = %1").arg(f.MainLength));
    Print(QStringLiteral("Boot Model   = %1").arg(TrailerText(f.BootModel)));
    Print(QStringLiteral("Main Model   = %1").arg(TrailerText(f.MainModel)));
    Print(QStringLiteral("Ignore Model = %1").arg(YesNo(f.IgnoreModel)));
    Print(QStringLiteral("Built For    = %1").arg(TrailerText(f.BuiltFor)));
    Print(QStringLiteral("ATI3 Response= %1").arg(TrailerText(f.Ati3Response)));
    // Null for a number that stands for none of the known languages. The code is asked for only
    // when there is a name; otherwise the bare number is shown, as "9 (none of the five)" would be
    // for an unknown 9.
    const char* language = LanguageName(f.TrailerLanguage);
    Print(QStringLiteral("Language     = %1")
              .arg(language ? QStringLiteral("%1 (%2)").arg(
                                  QLatin1String(language),
                                  QLatin1String(LanguageCode(f.TrailerLanguage)))
                            : QStringLiteral("%1 (none of the five)").arg(f.TrailerLanguage)));
    // An empty list is printed as "none", so that the line does not look cut off.
    const QString countries = CountryList(f.AllowedCountries);
    Print(QStringLiteral("Countries    = %1")
              .arg(countries.isEmpty() ? QStringLiteral("none") : countries));
    Print(QStringLiteral("Digests      = %1")
              .arg(f.Digests ? QStringLiteral("boot %1, main %2")
                                   .arg(ImageDigestText(f.Digests->Boot),
                                        ImageDigestText(f.Digests->Main))
                             : QStringLiteral("none")));
  }
  if (!found.Parts.empty()) {
    // The heading goes through the same widths as the rows below, and the two must change
    // together. A negative width aligns to the left: "sound" gets seven spaces to fill 12 columns,
    // while an offset of 1234 gets six in front to fill 10.
    Print(QStringLiteral("%1 %2 %3")
              .arg(QStringLiteral("Part"), -12)
              .arg(QStringLiteral("Offset"), 10)
              .arg(QStringLiteral("Size"), 10));
    for (const TPart& part : found.Parts)
      Print(QStringLiteral("%1 %2 %3").arg(part.Name, -12).arg(part.Offset, 10).arg(part.Size, 10));
  }
  // The findings keep the order in which they were added, which is also their order in the JSON
  // array.
  for (const TFinding& finding : found.Findings)
    Print(QLatin1String(FindingPrefix[int(finding.Kind)]) + finding.Text);
  Print(found.Ok ? QStringLiteral("payload ok") : QStringLiteral("payload damaged"));
}

// Null stands for an image the release does not carry. For one it does carry, the same keys are
// written whatever the check found, and a value that is not known is null, so a script need not
// test whether a key exists.
QJsonValue ImageJson(const std::optional<TImageCheck>& check,
                     const std::optional<TImageDigests>& digests, TReleaseImage image) {
  if (!check) return QJsonValue(QJsonValue::Null);
  QJsonObject object;
  object.insert(QStringLiteral("ok"), check->Ok());
  object.insert(QStringLiteral("packed"), check->Packed);
  // A failed digest comparison still leaves a fully expanded text, so its size and SHA-256 are
  // reported and can be compared by hand. After any other failure both are null.
  const bool expanded = check->Ok() || check->Failure == ReleaseDigest;
  object.insert(QStringLiteral("expanded_size"),
                expanded ? QJsonValue(qint64(check->ExpandedSize)) : QJsonValue(QJsonValue::Null));
  object.insert(QStringLiteral("sha256"), expanded ? QJsonValue(Sha256Text(check->ExpandedDigest))
                                                   : QJsonValue(QJsonValue::Null));
  // The digest as the trailer keeps it, shown even when the image did not expand; null when the
  // release keeps no digests at all.
  object.insert(QStringLiteral("digest_kept"),
                digests ? QJsonValue(ImageDigestText(image == TReleaseImage::Boot ? digests->Boot
                                                                                  : digests->Main))
                        : QJsonValue(QJsonValue::Null));
  // True or false only when there were two things to compare: a kept digest and an expanded text.
  // Null therefore means "not compared" and must not be read as a mismatch.
  object.insert(QStringLiteral("digest_matches"), digests && expanded
                                                      ? QJsonValue(check->DigestMatched)
                                                      : QJsonValue(QJsonValue::Null));
  // Stricter than the size and hash above: the record and data counts are given only for an image
  // that passed every check. After a digest mismatch expanded_size is a number while records is
  // null.
  object.insert(QStringLiteral("records"),
                check->Ok() ? QJsonValue(check->Records) : QJsonValue(QJsonValue::Null));
  object.insert(QStringLiteral("data_bytes"),
                check->Ok() ? QJsonValue(qint64(check->DataBytes)) : QJsonValue(QJsonValue::Null));
  return object;
}

// Builds one object for the whole report. "trailer" and "images" appear only when the fields could
// be read; "file", "size", "parts", "findings" and "ok" are there in any case, the two arrays
// possibly empty.
void PrintJson(const QString& path, const TInspection& found) {
  QJsonObject root;
  root.insert(QStringLiteral("file"), path);
  root.insert(QStringLiteral("size"), qint64(found.FileSize));
  if (found.Fields) {
    const TTrailerFields& f = *found.Fields;
    QJsonObject trailer;
    trailer.insert(QStringLiteral("boot_length"), f.BootLength);
    trailer.insert(QStringLiteral("main_length"), f.MainLength);
    trailer.insert(QStringLiteral("boot_model"), TrailerText(f.BootModel));
    trailer.insert(QStringLiteral("main_model"), TrailerText(f.MainModel));
    trailer.insert(QStringLiteral("ignore_model"), f.IgnoreModel);
    trailer.insert(QStringLiteral("built_for"), TrailerText(f.BuiltFor));
    trailer.insert(QStringLiteral("ati3"), TrailerText(f.Ati3Response));
    // The number is given even when it is unknown; name and code are then both null, as the one
    // test on `name` decides for the two.
    QJsonObject language;
    language.insert(QStringLiteral("number"), f.TrailerLanguage);
    const char* name = LanguageName(f.TrailerLanguage);
    language.insert(QStringLiteral("name"),
                    name ? QJsonValue(QLatin1String(name)) : QJsonValue(QJsonValue::Null));
    language.insert(QStringLiteral("code"),
                    name ? QJsonValue(QLatin1String(LanguageCode(f.TrailerLanguage)))
                         : QJsonValue(QJsonValue::Null));
    trailer.insert(QStringLiteral("language"), language);
    QJsonArray countries;
    // `n` is the country's code and the index into both the flags and CountryNames. Only allowed
    // countries are listed, so a release that allows none gives an empty array, not null.
    for (int n = 0; n < CountryCount; ++n) {
      if (!f.AllowedCountries[std::size_t(n)]) continue;
      QJsonObject country;
      country.insert(QStringLiteral("code"), n);
      country.insert(QStringLiteral("name"), QLatin1String(CountryNames[n]));
      countries.append(country);
    }
    trailer.insert(QStringLiteral("countries"), countries);
    if (f.Digests) {
      QJsonObject digests;
      digests.insert(QStringLiteral("boot"), ImageDigestText(f.Digests->Boot));
      digests.insert(QStringLiteral("main"), ImageDigestText(f.Digests->Main));
      trailer.insert(QStringLiteral("digests"), digests);
    } else {
      // Written as an explicit null, so a release without digests differs from a report that has
      // no trailer.
      trailer.insert(QStringLiteral("digests"), QJsonValue(QJsonValue::Null));
    }
    root.insert(QStringLiteral("trailer"), trailer);
    // Stands inside the test for fields because ImageJson needs the trailer's digests to fill in
    // its comparison.
    QJsonObject images;
    images.insert(QStringLiteral("boot"), ImageJson(found.Boot, f.Digests, TReleaseImage::Boot));
    images.insert(QStringLiteral("main"), ImageJson(found.Main, f.Digests, TReleaseImage::Main));
    root.insert(QStringLiteral("images"), images);
  }
  QJsonArray parts;
  for (const TPart& part : found.Parts) {
    QJsonObject object;
    object.insert(QStringLiteral("part"), part.Name);
    // Converted to qint64 so that QJsonValue takes the number as an integer.
    object.insert(QStringLiteral("offset"), qint64(part.Offset));
    object.insert(QStringLiteral("size"), qint64(part.Size));
    parts.append(object);
  }
  root.insert(QStringLiteral("parts"), parts);
  QJsonArray findings;
  for (const TFinding& finding : found.Findings) {
    QJsonObject object;
    // The plain word from FindingName; the padded prefix is for the text listing.
    object.insert(QStringLiteral("result"), QLatin1String(FindingName[int(finding.Kind)]));
    object.insert(QStringLiteral("text"), finding.Text);
    findings.append(object);
  }
  root.insert(QStringLiteral("findings"), findings);
  root.insert(QStringLiteral("ok"), found.Ok);
  // The indented form ends with a line break of its own, so none is added.
  const QByteArray json = QJsonDocument(root).toJson(QJsonDocument::Indented);
  // Written as raw bytes with their length: the JSON is UTF-8 and goes out without conversion to
  // the locale's encoding.
  std::fwrite(json.constData(), 1, std::size_t(json.size()), stdout);
}

}  // namespace

// Reads the file, has InspectRelease examine it, and hands the one result to either printer, so
// both forms report the same findings. A wrong command line or an unreadable file ends before that
// with a message on standard error and no report, also with --json.
int Info(const QStringList& arguments) {
  const TCommand cmd(QStringLiteral("info"));
  QCommandLineParser parser;
  const QCommandLineOption json("json", "");
  if (const auto done = cmd.Parse(parser, arguments, {json}, Usage)) return *done;
  const QStringList files = parser.positionalArguments();
  if (files.size() != 1)
    return cmd.Usage(files.isEmpty() ? QStringLiteral("no file given")
                                     : QStringLiteral("takes one file, not %1").arg(files.size()));
  if (files.first().isEmpty()) return cmd.Usage(QStringLiteral("the file name is empty"));
  QString why;
  // The limit is the largest size a QByteArray can count, so the whole program is read however
  // large its executable part is.
  const auto file = ReadPlainFile(files.first(), std::numeric_limits<qsizetype>::max(), &why);
  if (!file) return cmd.Fail(files.first() + why);
  QString fatal;
  // Not const, unlike in Extract: a fatal error is written into the result below before it is
  // printed.
  TInspection found = InspectRelease(files.first(), *file, &fatal);
  // A fatal error does not end the command here. Fail prints it and its status is dropped; Ok
  // becomes false, and what was found up to then is still reported.
  if (!fatal.isEmpty()) {
    cmd.Fail(fatal);
    found.Ok = false;
    // A script reading the object learns why from it too; a person has read it already.
    if (parser.isSet(json)) found.Findings.push_back({TFindingKind::Failed, fatal});
  }
  if (parser.isSet(json))
    PrintJson(files.first(), found);
  else
    PrintText(found);
  // The exit status follows the same flag as the printed verdict, so the two cannot disagree.
  return found.Ok ? ExitOk : ExitFailed;
}
