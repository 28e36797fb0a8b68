// htpack: makes a flash utility for one firmware release (a copy of the bare program with the
// payload appended), reads one back, and compresses or expands single streams.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QStringList>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>

#include "messages/Codepage.h"
#include "messages/Errors.h"
#include "messages/LogSink.h"
#include "payload/FileIo.h"
#include "payload/IntelHex.h"
#include "payload/LZ.h"
#include "payload/Trailer.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

constexpr int ModelCapacity = 8;
constexpr int BuiltForCapacity = 50;
constexpr int Ati3Capacity = 49;
constexpr char ImageVersion[] = "0";
constexpr const char* LanguageCodes[] = {"en", "de", "fr", "it", "es"};

const char Usage[] =
    "usage:\n"
    "  htpack build --base FILE --out FILE --main HEX [--boot HEX] --sound WAV --ati3 TEXT\n"
    "               [--main-model TEXT] [--boot-model TEXT] [--ignore-model]\n"
    "               [--built-for TEXT] [--language en|de|fr|it|es] --countries LIST\n"
    "  htpack info FILE\n"
    "  htpack compress IN OUT\n"
    "  htpack expand IN OUT\n";

void Print(const QString& line) {
  std::fprintf(stdout, "%s\n", qUtf8Printable(line));
}
void Complain(const QString& line) {
  std::fprintf(stderr, "htpack: %s\n", qUtf8Printable(line));
}

std::span<const std::uint8_t> Bytes(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())};
}

std::optional<QByteArray> ReadWhole(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    Complain(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return std::nullopt;
  }
  return file.readAll();
}

// A RIFF/WAVE file of exactly the length the utility cuts out.
std::optional<QString> SoundFault(const QByteArray& sound) {
  if (sound.size() != SoundLength)
    return QStringLiteral("is %1 bytes long, not %2").arg(sound.size()).arg(SoundLength);
  const auto b = Bytes(sound);
  const std::uint32_t riffSize = b[4] | b[5] << 8 | b[6] << 16 | std::uint32_t(b[7]) << 24;
  if (!sound.startsWith("RIFF") || sound.mid(8, 4) != "WAVE")
    return QStringLiteral("is no RIFF/WAVE file");
  if (riffSize != static_cast<std::uint32_t>(sound.size() - 8))
    return QStringLiteral("has a RIFF length that does not match the file");
  return std::nullopt;
}

// Texts of the trailer are Windows-1252, one byte a character.
std::optional<QByteArray> ToWindows1252(const QString& text) {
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
    if (it == table.constEnd()) return std::nullopt;
    bytes.append(*it);
  }
  return bytes;
}

bool IsControl(QChar c) {
  return c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F);
}

// The identification and model texts become answer lists, where "^" separates answers.
std::optional<QByteArray> CheckText(const QString& option, const QString& text, int capacity,
                                    bool answerList, bool required) {
  if (required && text.isEmpty()) {
    Complain(QStringLiteral("--%1 must not be empty").arg(option));
    return std::nullopt;
  }
  if (text.size() > capacity) {
    Complain(
        QStringLiteral("--%1 \"%2\" is longer than %3 characters").arg(option, text).arg(capacity));
    return std::nullopt;
  }
  for (const QChar c : text) {
    if (IsControl(c)) {
      Complain(QStringLiteral("--%1 holds a control character").arg(option));
      return std::nullopt;
    }
    if (answerList && c == QLatin1Char('^')) {
      Complain(
          QStringLiteral("--%1 \"%2\" holds \"^\", which separates answers").arg(option, text));
      return std::nullopt;
    }
  }
  auto bytes = ToWindows1252(text);
  if (!bytes)
    Complain(
        QStringLiteral("--%1 \"%2\" holds a character outside Windows-1252").arg(option, text));
  return bytes;
}

std::optional<std::array<bool, CountryCount>> ParseCountries(const QString& list) {
  std::array<bool, CountryCount> countries{};
  if (list.trimmed().isEmpty()) {
    Complain(QStringLiteral("--countries names no country"));
    return std::nullopt;
  }
  for (const QString& item : list.split(QLatin1Char(','))) {
    bool ok = false;
    const int n = item.trimmed().toInt(&ok);
    if (!ok || n < 0 || n >= CountryCount) {
      Complain(QStringLiteral("--countries: \"%1\" is no country index 0 to %2")
                   .arg(item)
                   .arg(CountryCount - 1));
      return std::nullopt;
    }
    countries[n] = true;
  }
  return countries;
}

// A checked Intel HEX image, compressed into its stream.
std::optional<QByteArray> PackImage(const QString& option, const QString& path) {
  const auto text = ReadWhole(path);
  if (!text) return std::nullopt;
  const TIntelHexCheck check = CheckIntelHex(Bytes(*text));
  if (!check.Ok) {
    Complain(QStringLiteral("--%1 %2: line %3: %4")
                 .arg(option, path)
                 .arg(check.ErrorLine)
                 .arg(check.Error));
    return std::nullopt;
  }
  TLZHeader header;
  header.FileName = QFile::encodeName(QFileInfo(path).fileName()).left(12);
  header.FileDate = FatDateTimeFromTime(QFileInfo(path).lastModified().toSecsSinceEpoch());
  header.Version = ImageVersion;
  QByteArray stream = LZCompressBytes(Bytes(*text), header);
  if (LZDecodeBytes(Bytes(stream).subspan(LZHeaderSize)) != *text) {
    Complain(QStringLiteral("--%1 %2: the compressed stream does not expand to the image")
                 .arg(option, path));
    return std::nullopt;
  }
  return stream;
}

class TPrintLog : public TLogSink {
 public:
  void LogEvent(const QString& text) override { Print(text); }
};

// Checks a whole program file with its payload, printing the trailer and each finding.
bool CheckPayload(const QByteArray& file) {
  if (file.size() < TrailerSize) {
    Complain(QStringLiteral("the file is shorter than the %1-byte trailer").arg(TrailerSize));
    return false;
  }
  TTrailerBuffer buffer{};
  std::copy_n(Bytes(file).end() - TrailerSize, TrailerSize, buffer.begin());
  TTrailerFields fields;
  try {
    fields = ParseTrailer(buffer);
  } catch (const std::exception& e) {
    Complain(QStringLiteral("the trailer cannot be read: %1 (a length above 2^31)").arg(e.what()));
    return false;
  }
  TPrintLog log;
  DumpTrailer(fields, log);

  bool ok = true;
  const auto finding = [&ok](bool good, const QString& what) {
    Print(QStringLiteral("%1: %2").arg(good ? "ok    " : "FAILED", what));
    ok = ok && good;
  };
  finding(fields.TrailerLanguage < std::size(LanguageCodes),
          QStringLiteral("language %1 is one of the five").arg(fields.TrailerLanguage));
  const std::int64_t payload =
      std::int64_t(SoundLength) + fields.BootLength + fields.MainLength + TrailerSize;
  finding(payload <= file.size(), QStringLiteral("payload of %1 bytes lies inside the %2-byte file")
                                      .arg(payload)
                                      .arg(file.size()));
  if (payload > file.size()) return false;

  const auto piece = [&file](std::int64_t distance, std::int64_t length) {
    return file.mid(static_cast<qsizetype>(file.size() - distance), static_cast<qsizetype>(length));
  };
  const auto image = [&](const char* name, std::int64_t distance, std::int32_t length) {
    if (length == 0) {
      Print(QStringLiteral("ok    : no %1 image").arg(name));
      return;
    }
    const QByteArray stream = piece(distance, length);
    const auto header = ParseLZHeader(Bytes(stream));
    if (!header) {
      finding(false, QStringLiteral("%1 image starts with a stream header").arg(name));
      return;
    }
    const QByteArray text = LZDecodeBytes(Bytes(stream).subspan(LZHeaderSize));
    finding(header->CompressedSize == length - LZHeaderSize,
            QStringLiteral("%1 image %2: %3 coded bytes behind the header, as it says")
                .arg(name, QString::fromLatin1(header->FileName))
                .arg(length - LZHeaderSize));
    finding(text.size() == header->ExpandedSize,
            QStringLiteral("%1 image expands to %2 bytes, header says %3")
                .arg(name)
                .arg(text.size())
                .arg(header->ExpandedSize));
    const TIntelHexCheck check = CheckIntelHex(Bytes(text));
    finding(check.Ok, check.Ok ? QStringLiteral("%1 image is Intel HEX, %2 records, %3 data bytes")
                                     .arg(name)
                                     .arg(check.Records)
                                     .arg(check.DataBytes)
                               : QStringLiteral("%1 image is Intel HEX: line %2: %3")
                                     .arg(name)
                                     .arg(check.ErrorLine)
                                     .arg(check.Error));
  };
  image("boot", std::int64_t(fields.BootLength) + fields.MainLength + TrailerSize,
        fields.BootLength);
  image("main", std::int64_t(fields.MainLength) + TrailerSize, fields.MainLength);
  const auto soundFault = SoundFault(piece(payload, SoundLength));
  finding(!soundFault, soundFault
                           ? QStringLiteral("sound %1").arg(*soundFault)
                           : QStringLiteral("sound is a %1-byte RIFF/WAVE file").arg(SoundLength));
  return ok;
}

int Build(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption base("base", "bare program", "FILE");
  const QCommandLineOption out("out", "program to write", "FILE");
  const QCommandLineOption mainHex("main", "main-code image", "HEX");
  const QCommandLineOption bootHex("boot", "boot-code image", "HEX");
  const QCommandLineOption sound("sound", "warning sound", "WAV");
  const QCommandLineOption ati3("ati3", "identification text", "TEXT");
  const QCommandLineOption mainModel("main-model", "main model", "TEXT");
  const QCommandLineOption bootModel("boot-model", "boot model", "TEXT");
  const QCommandLineOption ignoreModel("ignore-model", "skip the model checks");
  const QCommandLineOption builtFor("built-for", "whom it is for", "TEXT");
  const QCommandLineOption language("language", "language", "CODE", "en");
  const QCommandLineOption countries("countries", "allowed countries", "LIST");
  parser.addOptions({base, out, mainHex, bootHex, sound, ati3, mainModel, bootModel, ignoreModel,
                     builtFor, language, countries});
  if (!parser.parse(arguments)) {
    Complain(parser.errorText());
    return ExitUsage;
  }
  if (!parser.positionalArguments().isEmpty()) {
    Complain(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));
    return ExitUsage;
  }
  for (const auto* option : {&base, &out, &mainHex, &sound, &ati3, &countries}) {
    if (!parser.isSet(*option) || parser.value(*option).isEmpty()) {
      Complain(QStringLiteral("--%1 is required").arg(option->names().first()));
      return ExitUsage;
    }
  }

  TTrailerFields fields;
  const auto ati3Text = CheckText("ati3", parser.value(ati3), Ati3Capacity, true, true);
  const auto mainModelText =
      CheckText("main-model", parser.value(mainModel), ModelCapacity, true, false);
  const auto bootModelText =
      CheckText("boot-model", parser.value(bootModel), ModelCapacity, true, false);
  const auto builtForText =
      CheckText("built-for", parser.value(builtFor), BuiltForCapacity, false, false);
  if (!ati3Text || !mainModelText || !bootModelText || !builtForText) return ExitFailed;
  fields.Ati3Response = *ati3Text;
  fields.MainModel = *mainModelText;
  fields.BootModel = *bootModelText;
  fields.BuiltFor = *builtForText;
  fields.IgnoreModel = parser.isSet(ignoreModel);

  const QString code = parser.value(language);
  const auto* found =
      std::find(std::begin(LanguageCodes), std::end(LanguageCodes), code.toStdString());
  if (found == std::end(LanguageCodes)) {
    Complain(QStringLiteral("--language %1 is none of en, de, fr, it, es").arg(code));
    return ExitFailed;
  }
  fields.TrailerLanguage = static_cast<std::uint8_t>(found - std::begin(LanguageCodes));
  const auto allowed = ParseCountries(parser.value(countries));
  if (!allowed) return ExitFailed;
  fields.AllowedCountries = *allowed;

  const auto soundBytes = ReadWhole(parser.value(sound));
  if (!soundBytes) return ExitFailed;
  if (const auto fault = SoundFault(*soundBytes)) {
    Complain(QStringLiteral("--sound %1 %2").arg(parser.value(sound), *fault));
    return ExitFailed;
  }
  const auto mainStream = PackImage("main", parser.value(mainHex));
  if (!mainStream) return ExitFailed;
  QByteArray bootStream;
  if (parser.isSet(bootHex)) {
    const auto packed = PackImage("boot", parser.value(bootHex));
    if (!packed) return ExitFailed;
    bootStream = *packed;
  }
  const auto baseBytes = ReadWhole(parser.value(base));
  if (!baseBytes) return ExitFailed;
  fields.BootLength = static_cast<std::int32_t>(bootStream.size());
  fields.MainLength = static_cast<std::int32_t>(mainStream->size());

  const TTrailerBuffer trailer = EncodeTrailer(fields);
  QByteArray program = *baseBytes;
  program.append(*soundBytes);
  program.append(bootStream);
  program.append(*mainStream);
  program.append(reinterpret_cast<const char*>(trailer.data()), TrailerSize);

  // The new file appears whole or not at all.
  QSaveFile file(parser.value(out));
  if (!file.open(QIODevice::WriteOnly) || file.write(program) != program.size() || !file.commit()) {
    Complain(QStringLiteral("cannot write %1: %2").arg(parser.value(out), file.errorString()));
    return ExitFailed;
  }
  QFile::setPermissions(parser.value(out), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                               QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                               QFileDevice::ExeOther);
  Print(
      QStringLiteral("%1: %2 bytes of program, sound %3, boot image %4, main image %5, trailer %6")
          .arg(parser.value(out))
          .arg(baseBytes->size())
          .arg(SoundLength)
          .arg(bootStream.size())
          .arg(mainStream->size())
          .arg(TrailerSize));
  return ExitOk;
}

int Info(const QStringList& arguments) {
  if (arguments.size() != 1) {
    Complain(QStringLiteral("info takes one file"));
    return ExitUsage;
  }
  const auto file = ReadWhole(arguments.first());
  if (!file) return ExitFailed;
  const bool ok = CheckPayload(*file);
  Print(ok ? QStringLiteral("payload ok") : QStringLiteral("payload damaged"));
  return ok ? ExitOk : ExitFailed;
}

int Stream(const QString& command, const QStringList& arguments) {
  if (arguments.size() != 2) {
    Complain(QStringLiteral("%1 takes an input and an output file").arg(command));
    return ExitUsage;
  }
  LZObj lz(arguments[0], arguments[1]);
  const std::int32_t written =
      command == QLatin1String("compress") ? lz.Compress() : lz.Decompress();
  Print(QStringLiteral("%1: %2 bytes").arg(arguments[1]).arg(written));
  return ExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() < 2) {
    std::fputs(Usage, stderr);
    return ExitUsage;
  }
  const QString command = arguments.at(1);
  try {
    if (command == QLatin1String("build")) {
      arguments.removeAt(1);
      return Build(arguments);
    }
    if (command == QLatin1String("info")) return Info(arguments.mid(2));
    if (command == QLatin1String("compress") || command == QLatin1String("expand"))
      return Stream(command, arguments.mid(2));
  } catch (const std::exception& e) {
    Complain(QString::fromLocal8Bit(e.what()));
    return ExitFailed;
  }
  std::fputs(Usage, stderr);
  return ExitUsage;
}
