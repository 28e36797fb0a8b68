// htpack extract: the pieces of a flash utility's release as files, under fixed names, from
// which htpack build makes the same release again.

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <limits>

#include "Cli.h"
#include "Files.h"
#include "Inspect.h"
#include "messages/Codepage.h"
#include "messages/Diagnostics.h"
#include "payload/FileIo.h"
#include "payload/LZ.h"

namespace {

// The permission bits asked for each piece; TSafeOutput::Open takes the umask's bits away itself,
// so under umask 022 a piece ends up 0666 & ~022 = 0644.
constexpr mode_t DataMode = 0666;
// The kernel applies the umask to mkdir's mode, so this one needs no narrowing here: 0777 becomes
// 0755 under umask 022.
constexpr mode_t FolderMode = 0777;
// Shared by Extract, which writes the file, and BuildCommand, which names it after --sound, so the
// printed command points at the file just written.
constexpr char SoundFile[] = "sound.wav";

const char Usage[] = R"(Usage: htpack extract PROGRAM --to DIR
Writes the pieces of the release that the flash utility PROGRAM carries into the folder DIR
(made when it does not exist), under fixed names:
  sound.wav   the warning sound
  boot.lz     the boot-code image as the release carries it: an image stream
  boot.hex    its expanded Intel HEX text, dated as its stream header says
  main.lz     the main-code image as the release carries it
  main.hex    its expanded Intel HEX text
An image the release does not carry has no files. Nothing is overwritten: when one of these
names exists in DIR, nothing is written. A release that htpack info finds damaged is not
taken apart. Then prints the htpack build command that makes the same release again from
these files (with the same --base, the same program byte for byte), or says why it cannot.

Options:
      --to DIR     the folder to write the pieces into (required)
  -h, --help       show this help and exit
)";

// The image's files in DIR.
QString StreamFile(TReleaseImage image) {
  return ImageName(image) + QStringLiteral(".lz");
}
QString TextFile(TReleaseImage image) {
  return ImageName(image) + QStringLiteral(".hex");
}

// One word of a shell command line, quoted where the shell would read it otherwise.
QString ShellWord(const QString& word) {
  // Compiled once and kept. The "+" asks for at least one character, so an empty word does not
  // count as plain and comes back as '', which the shell still passes on as an argument.
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:,+=@%-]+$"));
  if (plain.match(word).hasMatch()) return word;
  QString quoted = word;
  // Nothing can be escaped inside single quotes, so each quote in the word closes the string, adds
  // an escaped quote and opens it again: it's becomes 'it'\''s'.
  quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The parts of the trailer `htpack build` writes, by their first byte and length.
struct TTrailerField {
  // Counted from the trailer's first byte; RebuildDifferences adds it to the start of both
  // trailers.
  int Offset;
  int Size;
  const char* Name;
};
// A row starts where the one before it ends (8 + 9 = 17, 27 + 51 = 78), so a changed trailer
// layout has to be changed here too. Differences are reported in the order of the rows.
constexpr TTrailerField TrailerFields[] = {
    {0, 8, "the image lengths"},
    {8, 9, "the boot model"},
    {17, 9, "the main model"},
    {26, 1, "the model-check flag"},
    {27, 51, "the built-for text"},
    {78, 51, "the identification text"},
    {DigestOffset, DigestAreaSize, "the digest area"},
    {142, 1, "the language"},
    {143, CountryCount, "the country flags"},
};

// Why `htpack build`, given the extracted files and the fields as options, would not make
// this very release; empty when it would.
QStringList RebuildDifferences(const TInspection& found) {
  // Dereferenced without a test: callers pass an inspection that has its fields. Extract gets here
  // only after found.Ok held.
  const TTrailerFields& fields = *found.Fields;
  QStringList why;
  // Adds at most one reason for an option: control characters are looked for first, and "^" only
  // when there are none. `answerList` is true for the texts in which "^" is refused as well.
  const auto text = [&](const char* option, const QByteArray& value, bool answerList) {
    const QString shown = TrailerText(value);
    if (std::any_of(shown.begin(), shown.end(), IsControlCharacter))
      why << QStringLiteral("--%1 would need control characters, which it does not take")
                 .arg(QLatin1String(option));
    else if (answerList && shown.contains(QLatin1Char('^')))
      why << QStringLiteral("--%1 would need \"^\", which it does not take")
                 .arg(QLatin1String(option));
  };
  text("ati3", fields.Ati3Response, true);
  text("boot-model", fields.BootModel, true);
  text("main-model", fields.MainModel, true);
  text("built-for", fields.BuiltFor, false);
  if (fields.Ati3Response.isEmpty()) why << QStringLiteral("the identification text is empty");
  if (CountryList(fields.AllowedCountries).isEmpty())
    why << QStringLiteral("the release allows no country");
  // A boot image without a model name is a reason only while the model check is on; with
  // IgnoreModel set, nothing is added.
  if (fields.BootLength > 0 && fields.BootModel.isEmpty() && !fields.IgnoreModel)
    why << QStringLiteral("its boot image names no model, which htpack build refuses");
  // For an image stored bare, Extract writes only the .hex file, so the build command has to start
  // from the text and the stored bytes would come out different.
  for (const TReleaseImage image : {TReleaseImage::Boot, TReleaseImage::Main}) {
    if (found.Image(image) && !found.Image(image)->Packed)
      why << QStringLiteral(
                 "its %1 image is stored without a stream header; htpack build "
                 "compresses %2")
                 .arg(ImageName(image), TextFile(image));
  }

  // The trailer as htpack build would write it from these fields and the images' texts.
  TTrailerFields rebuilt = fields;
  // The digests are worked out from the expanded texts instead of being copied from the trailer,
  // so a release that keeps none, or keeps others, shows up as a difference in the digest area
  // below.
  TImageDigests digests;
  if (found.Boot) digests.Boot = ImageDigestOf(found.Boot->ExpandedDigest);
  if (found.Main) digests.Main = ImageDigestOf(found.Main->ExpandedDigest);
  rebuilt.Digests = digests;
  const TTrailerBuffer trailer = EncodeTrailer(rebuilt);
  for (const TTrailerField& field : TrailerFields) {
    // The compared range stops before Offset + Size, while the message names the last byte itself:
    // the boot model, 9 bytes from 8, is reported as bytes 8 to 16.
    if (!std::equal(trailer.begin() + field.Offset, trailer.begin() + field.Offset + field.Size,
                    found.Trailer.begin() + field.Offset))
      why << QStringLiteral("htpack build writes %1 of the trailer (bytes %2 to %3) otherwise%4")
                 .arg(QLatin1String(field.Name))
                 .arg(field.Offset)
                 .arg(field.Offset + field.Size - 1)
                 .arg(field.Offset == DigestOffset && !fields.Digests
                          ? QStringLiteral(": this release keeps no digests")
                          : QString());
  }
  return why;
}

// Puts the command together from the trailer's fields and the names Extract gives the pieces. FILE
// stays a literal word for the user to replace. Like RebuildDifferences, it needs found.Fields to
// be set.
QString BuildCommand(const TInspection& found, const QDir& dir) {
  const TTrailerFields& f = *found.Fields;
  QStringList words{QStringLiteral("htpack"), QStringLiteral("build"), QStringLiteral("--out"),
                    QStringLiteral("FILE")};
  // Only the value goes through ShellWord; the option names are literals in this function and hold
  // nothing the shell would read otherwise.
  const auto option = [&](const char* name, const QString& value) {
    words << QStringLiteral("--%1").arg(QLatin1String(name)) << ShellWord(value);
  };
  option("sound", dir.filePath(QLatin1String(SoundFile)));
  for (const TReleaseImage image : {TReleaseImage::Boot, TReleaseImage::Main}) {
    const auto& check = found.Image(image);
    if (!check) continue;
    // A packed image is handed over as its .lz stream, which keeps the stored bytes; a bare one
    // has no .lz file, so its .hex text is named instead.
    option(image == TReleaseImage::Boot ? "boot" : "main",
           dir.filePath(check->Packed ? StreamFile(image) : TextFile(image)));
  }
  // Empty models and an empty built-for text leave their options out, but --ati3 is written even
  // when its text is empty, as --ati3 ''.
  if (!f.BootModel.isEmpty()) option("boot-model", TrailerText(f.BootModel));
  if (!f.MainModel.isEmpty()) option("main-model", TrailerText(f.MainModel));
  if (f.IgnoreModel) words << QStringLiteral("--ignore-model");
  option("ati3", TrailerText(f.Ati3Response));
  if (!f.BuiltFor.isEmpty()) option("built-for", TrailerText(f.BuiltFor));
  // A language number without a code gives a null pointer, and the command then carries no
  // --language.
  if (const char* code = LanguageCode(f.TrailerLanguage)) option("language", QLatin1String(code));
  QStringList countries;
  // The position of a flag is the country's number: with only flags 0 and 22 set, the option reads
  // --countries 0,22. With none set its value is ''.
  for (int n = 0; n < CountryCount; ++n) {
    if (f.AllowedCountries[std::size_t(n)]) countries << QString::number(n);
  }
  option("countries", countries.join(QLatin1Char(',')));
  return words.join(QLatin1Char(' '));
}

// The image's expanded text; the release check has passed, so it expands whole.
QByteArray ExpandedText(const QByteArray& stored, bool packed) {
  // A bare image is its own text. In a packed one the compressed data begins after the stream
  // header, so LZHeaderSize bytes are skipped before decoding.
  if (!packed) return stored;
  return LZDecodeBytes(Bytes(stored).subspan(LZHeaderSize));
}

}  // namespace

// Works in stages, so that a refusal comes before the first write wherever it can: check the
// command line, read and inspect the program, collect the pieces in memory, make the folder, look
// for existing names, and only then write. The build command comes last, when its files exist.
int Extract(const QStringList& arguments) {
  const TCommand cmd(QStringLiteral("extract"));
  QCommandLineParser parser;
  const QCommandLineOption to("to", "", "DIR");
  if (const auto done = cmd.Parse(parser, arguments, {to}, Usage)) return *done;
  const QStringList files = parser.positionalArguments();
  if (files.size() != 1)
    return cmd.Usage(files.isEmpty()
                         ? QStringLiteral("no program file given")
                         : QStringLiteral("takes one program file, not %1").arg(files.size()));
  if (files.first().isEmpty()) return cmd.Usage(QStringLiteral("the file name is empty"));
  if (!parser.isSet(to)) return cmd.Usage(QStringLiteral("--to is required"));
  const QString folder = parser.value(to);
  if (folder.isEmpty()) return cmd.Usage(QStringLiteral("--to is empty"));

  const QString& path = files.first();
  QString why;
  // The limit is the largest size a QByteArray can count, since this is the whole program and not
  // just its release.
  const auto file = ReadPlainFile(path, std::numeric_limits<qsizetype>::max(), &why);
  if (!file) return cmd.Fail(path + why);
  QString fatal;
  const TInspection found = InspectRelease(path, *file, &fatal);
  if (!fatal.isEmpty()) return cmd.Fail(QStringLiteral("%1: %2").arg(path, fatal));
  // Everything below leans on this test: the parts are looked up and dereferenced, the stream
  // headers parsed and the images expanded without further checks.
  if (!found.Ok)
    return cmd.Fail(QStringLiteral("the release %1 carries is damaged; nothing was written "
                                   "('htpack info %1' says where)")
                        .arg(path));

  // What goes where, all known before anything is written.
  struct TPiece {
    QString Name;
    QByteArray Bytes;
    // The date and time for the file in packed FAT form; when empty, the file keeps the time at
    // which it was written.
    std::optional<std::uint32_t> FatDate;
  };
  std::vector<TPiece> pieces;
  // Parts are found by their display names, here "sound" and below the image name followed by "
  // image", so these strings must stay equal to the names InspectRelease gives.
  const TPart* sound = found.Part(QStringLiteral("sound"));
  pieces.push_back({QLatin1String(SoundFile), file->mid(sound->Offset, sound->Size), {}});
  for (const TReleaseImage image : {TReleaseImage::Boot, TReleaseImage::Main}) {
    const auto& check = found.Image(image);
    if (!check) continue;
    const TPart* part = found.Part(ImageName(image) + QStringLiteral(" image"));
    const QByteArray stored = file->mid(part->Offset, part->Size);
    if (check->Packed) {
      // The header is parsed for its date alone. The .lz piece is the stored bytes with the header
      // still on them, and only the .hex piece takes the date.
      const auto header = ParseLZHeader(Bytes(stored));
      pieces.push_back({StreamFile(image), stored, {}});
      pieces.push_back({TextFile(image), ExpandedText(stored, true), header->FileDate});
    } else {
      pieces.push_back({TextFile(image), stored, {}});
    }
  }

  const QDir dir(folder);
  struct stat st {};
  const QByteArray native = QFile::encodeName(folder);
  if (::stat(native.constData(), &st) != 0) {
    // Only a missing folder is made; any other stat failure is reported as it is. mkdir makes one
    // level, so with --to a/b and no folder a it fails. Because stat follows links, a link to a
    // folder will do.
    if (errno != ENOENT || ::mkdir(native.constData(), FolderMode) != 0)
      return cmd.Fail(QStringLiteral("cannot make --to %1: %2").arg(folder, SystemReason(errno)));
  } else if (!S_ISDIR(st.st_mode)) {
    return cmd.Fail(QStringLiteral("--to %1 is no folder").arg(folder));
  }
  // All the names are tried before the first piece is written, so one clash leaves the folder's
  // files as they were. lstat also finds a symbolic link whose target is missing.
  for (const TPiece& piece : pieces) {
    const QString target = dir.filePath(piece.Name);
    if (::lstat(QFile::encodeName(target).constData(), &st) == 0)
      return cmd.Fail(QStringLiteral("%1 exists; htpack extract overwrites nothing, so nothing "
                                     "was written")
                          .arg(target));
  }
  QStringList written;
  for (const TPiece& piece : pieces) {
    const QString target = dir.filePath(piece.Name);
    auto out = TSafeOutput::Open(target, DataMode, &why);
    const auto date = piece.FatDate ? TimeFromFatDateTime(*piece.FatDate) : std::nullopt;
    // The order matters: writing would renew the modification time, so the date is set after it
    // and before Commit. The chain stops at the first step that fails, and that step has filled
    // `why`. With `replace` false, Commit also refuses a name that appeared after the loop above.
    if (!out || !out->Write(piece.Bytes.constData(), std::size_t(piece.Bytes.size()), &why) ||
        (date && !out->SetModificationTime(*date, &why)) || !out->Commit(&why, false))
      return cmd.Fail(QStringLiteral("cannot write %1%2%3")
                          .arg(target, why,
                               written.isEmpty() ? QString()
                                                 : QStringLiteral(" (written before it: %1)")
                                                       .arg(written.join(QStringLiteral(", ")))));
    // Pieces committed earlier stay in place when a later one fails, so the error message lists
    // them from here.
    written << piece.Name;
    Print(QStringLiteral("%1: %2 bytes").arg(target, QString::number(piece.Bytes.size())));
  }

  // Differences change only what is printed: the pieces have been written by now, so the exit
  // status is ExitOk either way.
  const QStringList differences = RebuildDifferences(found);
  if (differences.isEmpty()) {
    Print(
        QStringLiteral("To make the same release again into FILE (appended to htpack build's "
                       "own bare program unless --base names another):"));
  } else {
    Print(
        QStringLiteral("htpack build makes a release from these files that is not this one "
                       "byte for byte:"));
    for (const QString& difference : differences) Print(QStringLiteral("  ") + difference);
    Print(QStringLiteral("The closest it makes:"));
  }
  Print(QStringLiteral("  ") + BuildCommand(found, dir));
  return ExitOk;
}
