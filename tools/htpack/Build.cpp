// htpack build: the bare program, then the release: the warning sound, the compressed boot and
// main images and the trailer.

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <array>

#include "Cli.h"
#include "Files.h"
#include "messages/Codepage.h"
#include "payload/Elf.h"
#include "payload/FileIo.h"
#include "payload/IntelHex.h"
#include "payload/LZ.h"
#include "payload/Sha256.h"
#include "payload/Trailer.h"
#include "payload/Wave.h"

namespace {

// Checks the options and inputs before it opens the output, then joins the pieces in memory and
// writes them behind the base program. Build sets the order: texts pass through CheckText and
// country numbers through ParseCountries into the trailer fields, while each image passes through
// PackImage, which calls ExpandStream for input that is already compressed. The trailer is encoded
// last because it holds the stream lengths and text digests that packing yields. CheckText,
// ParseCountries and PackImage print their own refusals, so Build then returns an exit code
// without a second message.
constexpr int ModelCapacity = 8;
constexpr int BuiltForCapacity = 50;
constexpr int Ati3Capacity = 49;
// Goes into the header of streams compressed here; an image given as a stream keeps the header it
// came with.
constexpr char ImageVersion[] = "0";
// The position in this list is what the trailer stores (en is 0, es is 4), so reordering the
// entries or inserting one before the end changes the meaning of the stored number.
constexpr const char* LanguageCodes[] = {"en", "de", "fr", "it", "es"};
constexpr char BareProgram[] = "htflash-bare";
// Where the installed system keeps the bare program, from the folder of htpack.
constexpr char InstalledBareProgram[] = "../libexec/htflash/htflash-bare";
// The output is itself a program to be run, hence the execute bits.
constexpr mode_t ProgramMode = 0777;

// TCommand::Parse prints this text as it stands, so its limits and the list of languages are typed
// in by hand and have to be kept in step with the constants above.
const char Usage[] = R"(Usage: htpack build --out FILE --sound WAV --ati3 TEXT --countries LIST
                   [--main HEX] [--boot HEX] [OPTION]...
Writes a flash utility for one firmware release: the bare program followed by the warning
sound, the compressed boot and main images and the 193-byte trailer, which keeps a digest of
each image's text. FILE is written whole or not at all; an existing FILE that is no plain
file is refused.

Required:
      --out FILE          the flash utility to write
      --sound WAV         the warning sound, exactly 27958 bytes: RIFF/WAVE, PCM, mono,
                          8 or 16 bits, 8000 to 48000 samples/s
      --ati3 TEXT         the identification the target modems give to ATI3 (1 to 49
                          characters, no "^")
      --countries LIST    the country codes the release may go into: numbers 0 to 49,
                          separated by commas; the utility asks a modem for 0 to 24 only
  and one image or both:
      --main HEX          the main-code image, Intel HEX text
      --boot HEX          the boot-code image, Intel HEX text
                          (an image stream of the text, as htpack compress or extract
                          writes it, is taken as it is)

Options:
      --base FILE         the bare program: an ELF executable with nothing behind its
                          image (default: htflash-bare in htpack's folder, else
                          ../libexec/htflash/htflash-bare from there)
      --main-model TEXT   the model the main image is meant for (up to 8 characters)
      --boot-model TEXT   the model the boot image is meant for (up to 8 characters)
      --ignore-model      skip the model checks; without it, --boot needs --boot-model
      --built-for TEXT    whom the release is built for (up to 50 characters)
      --language CODE     the language of the messages: en (default), de, fr, it, es
  -h, --help              show this help and exit

Texts are stored in Windows-1252 and may hold no control characters.
)";

// Texts of the trailer are Windows-1252, one byte a character.
std::optional<QByteArray> ToWindows1252(const QString& text) {
  // The reverse table is built once, on the first call, by decoding each of the 256 byte values
  // with FromWindows1252; both directions therefore follow the same mapping.
  static const QHash<QChar, char> table = [] {
    QHash<QChar, char> t;
    for (int b = 0; b < 256; ++b) {
      const QString c = FromWindows1252(QByteArray(1, static_cast<char>(b)));
      t.insert(c.at(0), static_cast<char>(b));
    }
    return t;
  }();
  QByteArray bytes;
  for (const QChar c : text) {
    const auto it = table.constFind(c);
    // One character without a byte fails the whole text, so nothing is replaced or dropped
    // silently. A character beyond U+FFFF arrives as two surrogates, and neither is in the table.
    if (it == table.constEnd()) return std::nullopt;
    bytes.append(*it);
  }
  return bytes;
}

// The identification and model texts become answer lists, where "^" separates answers.
std::optional<QByteArray> CheckText(const TCommand& cmd, int* status, const QString& option,
                                    const QString& text, int capacity, bool answerList) {
  // Prints the reason and stores the usage exit code in one step; *status is left alone when the
  // text passes.
  const auto refuse = [&](const QString& why) -> std::optional<QByteArray> {
    *status = cmd.Usage(why);
    return std::nullopt;
  };
  // Counting characters before the conversion also bounds the bytes, as each QChar becomes exactly
  // one byte. Empty text passes, which is how an option that was not given gets through.
  if (text.size() > capacity)
    return refuse(QStringLiteral("--%1 \"%2\" is longer than %3 characters")
                      .arg(option, text, QString::number(capacity)));
  for (const QChar c : text) {
    if (IsControlCharacter(c))
      return refuse(QStringLiteral("--%1 holds a control character").arg(option));
    // A "^" inside a model such as "A^B" would read as two answers, A and B. The built-for text is
    // no answer list and may hold one.
    if (answerList && c == QLatin1Char('^'))
      return refuse(
          QStringLiteral("--%1 \"%2\" holds \"^\", which separates answers").arg(option, text));
  }
  auto bytes = ToWindows1252(text);
  if (!bytes)
    return refuse(
        QStringLiteral("--%1 \"%2\" holds a character outside Windows-1252").arg(option, text));
  return bytes;
}

// Turns the list into one flag per country code, all false at the start. "0, 24,24" sets flags 0
// and 24: blanks around a number are trimmed and a repeated code sets the same flag again.
std::optional<std::array<bool, CountryCount>> ParseCountries(const TCommand& cmd, int* status,
                                                             const QString& list) {
  std::array<bool, CountryCount> countries{};
  for (const QString& item : list.split(QLatin1Char(','))) {
    bool ok = false;
    const int n = item.trimmed().toInt(&ok);
    // An empty item, as in "1,,2" or after a trailing comma, fails toInt and refuses the list. The
    // range test also guards the array index below.
    if (!ok || n < 0 || n >= CountryCount) {
      *status = cmd.Usage(QStringLiteral("--countries: \"%1\" is no country code 0 to %2")
                              .arg(item, QString::number(CountryCount - 1)));
      return std::nullopt;
    }
    countries[std::size_t(n)] = true;
  }
  return countries;
}

// Raised by the decoder's sink once the output passes the size the header promised.
struct TTooLong {};

// The text an image stream expands to; empty, with the reason in `why`, when it is damaged.
std::optional<QByteArray> ExpandStream(const QByteArray& stream, const TLZHeader& header,
                                       QString* why) {
  const qint64 coded = stream.size() - LZHeaderSize;
  // The header has to account for every byte behind it, so a cut stream or one with extra data is
  // refused before decoding. Refusing a negative expanded size keeps the limit in the sink
  // meaningful.
  if (header.CompressedSize != coded || header.ExpandedSize < 0) {
    *why = QStringLiteral("is a damaged image stream: %1 bytes of coded data, its header says %2")
               .arg(coded)
               .arg(header.CompressedSize);
    return std::nullopt;
  }
  QByteArray text;
  try {
    TLZDecoder decoder([&](std::span<const std::uint8_t> block) {
      // Tested before the append, so the text in memory cannot outgrow the promised size, whatever
      // the coded data expands to. With 100 bytes promised and 64 held, a block of 40 would make
      // 104 and ends the decoding.
      if (text.size() + qsizetype(block.size()) > header.ExpandedSize) throw TTooLong{};
      text.append(reinterpret_cast<const char*>(block.data()), qsizetype(block.size()));
    });
    decoder.Feed(Bytes(stream).subspan(LZHeaderSize));
    decoder.Finish();
  } catch (const TTooLong&) {
    *why = QStringLiteral(
               "is a damaged image stream: it expands to more than the %1 bytes its "
               "header says")
               .arg(header.ExpandedSize);
    return std::nullopt;
  }
  // The sink catches output that is too long; output that is too short shows up here, after Finish
  // has had its chance to deliver the rest.
  if (text.size() != header.ExpandedSize) {
    *why = QStringLiteral("is a damaged image stream: it expands to %1 bytes, its header says %2")
               .arg(text.size())
               .arg(header.ExpandedSize);
    return std::nullopt;
  }
  return text;
}

// A checked Intel HEX image, compressed into its stream, and the digest of its text that the
// trailer keeps. An image stream (as compress or extract wrote it) is taken as it is, once the
// text it expands to has passed the same checks: so the release made from the pieces that
// extract wrote is the one they came from, byte for byte.
std::optional<QByteArray> PackImage(const TCommand& cmd, const QString& option, const QString& path,
                                    TImageDigest* digest) {
  QString why;
  // The file is read once and both the format decision and the checks work on these bytes, so a
  // change on disk in between cannot mix two versions.
  const auto given = ReadPlainFile(path, ReleaseSizeLimit, &why);
  if (!given) {
    cmd.Fail(QStringLiteral("--%1 %2%3").arg(option, path, why));
    return std::nullopt;
  }
  // The content decides, not the file name: bytes that parse as an LZ header are taken as a
  // stream, and anything else is treated as Intel HEX text.
  const auto header = ParseLZHeader(Bytes(*given));
  std::optional<QByteArray> text = given;
  if (header) {
    text = ExpandStream(*given, *header, &why);
    if (!text) {
      cmd.Fail(QStringLiteral("--%1 %2 %3").arg(option, path, why));
      return std::nullopt;
    }
  }
  // Both kinds of input meet here as plain text. For a stream the reported line number counts in
  // the expanded text, which the message says.
  const TIntelHexCheck check = CheckIntelHex(Bytes(*text));
  if (!check.Ok) {
    cmd.Fail(QStringLiteral("--%1 %2: %3line %4: %5")
                 .arg(option, path, header ? QStringLiteral("its expanded text, ") : QString(),
                      QString::number(check.ErrorLine), check.Error));
    return std::nullopt;
  }
  if (header) {
    *digest = ImageDigestOf(TSha256::Of(Bytes(*text)));
    // The digest covers the expanded text while the untouched stream is returned. Compressing it
    // again could give other bytes, for instance through a different name or date in the header.
    return given;
  }
  TLZHeader made;
  // The name without its folder, cut to 12 bytes: "firmware-main.hex" becomes "firmware-mai".
  made.FileName = QFile::encodeName(QFileInfo(path).fileName()).left(12);
  // The date is the input's modification time and not the time of the build, so repeated builds
  // from an unchanged file get the same date.
  made.FileDate = FatDateTimeFromTime(QFileInfo(path).lastModified().toSecsSinceEpoch());
  made.Version = ImageVersion;
  QByteArray stream = LZCompressBytes(Bytes(*text), made);
  // Expands the fresh stream again and compares it with the input, so that a compression error
  // stops the build and does not reach a modem.
  if (LZDecodeBytes(Bytes(stream).subspan(LZHeaderSize)) != *text) {
    cmd.Fail(QStringLiteral("--%1 %2: the compressed stream does not expand to the image")
                 .arg(option, path));
    return std::nullopt;
  }
  // The same limit applies when a file is read above, so a stream made here stays small enough to
  // be given back as input.
  if (stream.size() > ReleaseSizeLimit) {
    cmd.Fail(QStringLiteral("--%1 %2: the compressed image is too large for a release")
                 .arg(option, path));
    return std::nullopt;
  }
  *digest = ImageDigestOf(TSha256::Of(Bytes(*text)));
  return stream;
}

// htflash-bare beside htpack (the build tree), else where the installed system keeps it.
QString DefaultBase() {
  // Starts from the folder of the running executable, so the result does not depend on the current
  // directory.
  const QDir own(QCoreApplication::applicationDirPath());
  const QString beside = own.filePath(QLatin1String(BareProgram));
  // Only the first candidate is tested. The installed path is returned whether or not it exists,
  // and a missing file is reported when Build reads it. From /usr/bin it becomes
  // /usr/libexec/htflash/htflash-bare.
  if (QFileInfo::exists(beside)) return beside;
  return QDir::cleanPath(own.filePath(QLatin1String(InstalledBareProgram)));
}

}  // namespace

int Build(const QStringList& arguments) {
  const TCommand cmd(QStringLiteral("build"));
  QCommandLineParser parser;
  // Descriptions stay empty because the help comes from Usage. The value name matters, though:
  // Parse refuses a repeated option if it has one, so --ignore-model, which has none, may be
  // repeated.
  const QCommandLineOption base("base", "", "FILE");
  const QCommandLineOption out("out", "", "FILE");
  const QCommandLineOption mainHex("main", "", "HEX");
  const QCommandLineOption bootHex("boot", "", "HEX");
  const QCommandLineOption sound("sound", "", "WAV");
  const QCommandLineOption ati3("ati3", "", "TEXT");
  const QCommandLineOption mainModel("main-model", "", "TEXT");
  const QCommandLineOption bootModel("boot-model", "", "TEXT");
  const QCommandLineOption ignoreModel("ignore-model", "");
  const QCommandLineOption builtFor("built-for", "", "TEXT");
  const QCommandLineOption language("language", "", "CODE");
  const QCommandLineOption countries("countries", "", "LIST");
  // A value here means the run is over, either after --help with ExitOk or after a usage error;
  // nullopt means carry on.
  if (const auto done = cmd.Parse(parser, arguments,
                                  {base, out, mainHex, bootHex, sound, ati3, mainModel, bootModel,
                                   ignoreModel, builtFor, language, countries},
                                  Usage))
    return *done;
  if (!parser.positionalArguments().isEmpty())
    return cmd.Usage(
        QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
  for (const auto* option : {&out, &sound, &ati3, &countries}) {
    if (!parser.isSet(*option))
      return cmd.Usage(QStringLiteral("--%1 is required").arg(option->names().first()));
  }
  // The model and built-for options are left out on purpose of this list: for them an empty value
  // counts the same as leaving the option away.
  for (const auto* option :
       {&base, &out, &mainHex, &bootHex, &sound, &ati3, &countries, &language}) {
    if (parser.isSet(*option) && parser.value(*option).isEmpty())
      return cmd.Usage(QStringLiteral("--%1 is empty").arg(option->names().first()));
  }
  const bool hasMain = parser.isSet(mainHex);
  const bool hasBoot = parser.isSet(bootHex);
  const bool ignore = parser.isSet(ignoreModel);
  if (!hasMain && !hasBoot) return cmd.Usage(QStringLiteral("give --main, --boot or both"));
  // The utility skips a boot image that names no model without a word in the log.
  if (hasBoot && !ignore && parser.value(bootModel).isEmpty())
    return cmd.Usage(
        QStringLiteral("--boot needs --boot-model or --ignore-model: the utility "
                       "skips a boot image that names no model"));

  int status = ExitOk;
  TTrailerFields fields;
  const auto ati3Text = CheckText(cmd, &status, "ati3", parser.value(ati3), Ati3Capacity, true);
  if (!ati3Text) return status;
  const auto mainModelText =
      CheckText(cmd, &status, "main-model", parser.value(mainModel), ModelCapacity, true);
  if (!mainModelText) return status;
  const auto bootModelText =
      CheckText(cmd, &status, "boot-model", parser.value(bootModel), ModelCapacity, true);
  if (!bootModelText) return status;
  const auto builtForText =
      CheckText(cmd, &status, "built-for", parser.value(builtFor), BuiltForCapacity, false);
  if (!builtForText) return status;
  fields.Ati3Response = *ati3Text;
  fields.MainModel = *mainModelText;
  fields.BootModel = *bootModelText;
  fields.BuiltFor = *builtForText;
  fields.IgnoreModel = ignore;

  const QString code = parser.isSet(language) ? parser.value(language) : QStringLiteral("en");
  // The comparison is exact, so "DE" is refused.
  const auto* found =
      std::find(std::begin(LanguageCodes), std::end(LanguageCodes), code.toStdString());
  if (found == std::end(LanguageCodes))
    return cmd.Usage(QStringLiteral("--language \"%1\" is none of en, de, fr, it, es").arg(code));
  fields.TrailerLanguage = static_cast<std::uint8_t>(found - std::begin(LanguageCodes));
  const auto allowed = ParseCountries(cmd, &status, parser.value(countries));
  if (!allowed) return status;
  fields.AllowedCountries = *allowed;

  const QString outPath = parser.value(out);
  const QString basePath = parser.isSet(base) ? parser.value(base) : DefaultBase();
  // Refused before any work: the output may be none of the inputs, and only a plain file.
  for (const auto* option : {&base, &mainHex, &bootHex, &sound}) {
    // The default base is compared as well, so --out cannot replace the installed bare program
    // even when --base was not given.
    const QString input = option == &base ? basePath : parser.value(*option);
    if (!input.isEmpty() && SameFile(input, outPath))
      return cmd.Fail(QStringLiteral("--out %1 is the --%2 file").arg(outPath, option->names()[0]));
  }
  if (const auto fault = TSafeOutput::TargetFault(outPath))
    return cmd.Fail(QStringLiteral("--out %1%2").arg(outPath, *fault));

  QString why;
  const QString soundPath = parser.value(sound);
  const auto soundBytes = ReadPlainFile(soundPath, ReleaseSizeLimit, &why);
  if (!soundBytes) return cmd.Fail(QStringLiteral("--sound %1%2").arg(soundPath, why));
  // Checked before CheckWave, since a valid sound of another length would shift everything that
  // follows it in the release.
  if (soundBytes->size() != SoundLength)
    return cmd.Fail(
        QStringLiteral("--sound %1 is %2 bytes long; the utility cuts out exactly %3")
            .arg(soundPath, QString::number(soundBytes->size()), QString::number(SoundLength)));
  if (!CheckWave(Bytes(*soundBytes), &why))
    return cmd.Fail(QStringLiteral("--sound %1 %2").arg(soundPath, why));

  // An image that is not given keeps its default digest and an empty stream, which yields length 0
  // in the trailer.
  TImageDigests digests;
  QByteArray mainStream;
  if (hasMain) {
    const auto packed = PackImage(cmd, "main", parser.value(mainHex), &digests.Main);
    if (!packed) return ExitFailed;
    mainStream = *packed;
  }
  QByteArray bootStream;
  if (hasBoot) {
    const auto packed = PackImage(cmd, "boot", parser.value(bootHex), &digests.Boot);
    if (!packed) return ExitFailed;
    bootStream = *packed;
  }

  const QString baseLabel = parser.isSet(base) ? QStringLiteral("--base %1").arg(basePath)
                                               : QStringLiteral("bare program %1").arg(basePath);
  // ReleaseSizeLimit is for the release pieces; the program itself is read without a size limit.
  const auto baseBytes = ReadPlainFile(basePath, std::numeric_limits<qsizetype>::max(), &why);
  if (!baseBytes) return cmd.Fail(baseLabel + why);
  const auto imageEnd = ElfImageEnd(Bytes(*baseBytes), baseBytes->size(), &why);
  if (!imageEnd) return cmd.Fail(QStringLiteral("%1 %2").arg(baseLabel, why));
  // A finished release given as the base is caught here: if the image ends at 90000 in a file of
  // 100000 bytes, the message names 10000 bytes.
  if (*imageEnd < baseBytes->size())
    return cmd.Fail(QStringLiteral("%1 carries %2 bytes behind its executable image (a release "
                                   "or other data); give the bare program, htflash-bare")
                        .arg(baseLabel, QString::number(baseBytes->size() - *imageEnd)));

  // PackImage has held both streams to ReleaseSizeLimit before their sizes are narrowed here.
  fields.BootLength = static_cast<std::int32_t>(bootStream.size());
  fields.MainLength = static_cast<std::int32_t>(mainStream.size());
  fields.Digests = digests;
  const TTrailerBuffer trailer = EncodeTrailer(fields);
  // The pieces lie back to back without padding, so the order is part of the format. With a boot
  // stream of 1000 bytes and a main stream of 5000, boot starts at 27958, main at 28958 and the
  // trailer at 33958, counted from the end of the program.
  const QByteArray release = *soundBytes + bootStream + mainStream +
                             QByteArray(reinterpret_cast<const char*>(trailer.data()), TrailerSize);

  // The chain stops at the first failure, so Commit is reached only after both writes succeeded,
  // and `why` holds the reason of the step that failed.
  auto file = TSafeOutput::Open(outPath, ProgramMode, &why);
  if (!file || !file->Write(baseBytes->constData(), std::size_t(baseBytes->size()), &why) ||
      !file->Write(release.constData(), std::size_t(release.size()), &why) || !file->Commit(&why))
    return cmd.Fail(QStringLiteral("cannot write --out %1%2").arg(outPath, why));
  Print(
      QStringLiteral("%1: %2 bytes of program, sound %3, boot image %4, main image %5, trailer %6")
          .arg(outPath, QString::number(baseBytes->size()), QString::number(SoundLength),
               QString::number(bootStream.size()), QString::number(mainStream.size()),
               QString::number(TrailerSize)));
  return ExitOk;
}
