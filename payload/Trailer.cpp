/*
 * Converts between the fixed-size trailer at the end of a program file and TTrailerFields.
 * ReadPayloadTrailer fetches the raw bytes by way of a temporary work file, ParseTrailer decodes
 * them, and ApplyTrailer stores the result and sets the global LanguageIndex from it.
 * EncodeTrailer writes the same byte offsets that ParseTrailer reads, so a change of layout has to
 * be made in both. The remaining functions turn fields into text for logs and messages.
 */
#include "payload/Trailer.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <array>

#include "messages/Codepage.h"
#include "messages/Errors.h"
#include "messages/LogSink.h"
#include "messages/MessageTable.h"
#include "payload/Elf.h"
#include "payload/FileIo.h"
#include "payload/PayloadHost.h"
#include "payload/WorkFiles.h"

// The position is the country's number and matches the index in AllowedCountries, so entries must
// not be reordered; the "Undefined" ones hold the places of unassigned numbers.
const char* const CountryNames[CountryCount] = {
    "US/Canada",   "Japan",       "Finland",      "Sweden",    "U.K.",        "Norway",
    "Switzerland", "Netherlands", "South Africa", "Italy",     "New Zealand", "Czechoslovaki",
    "Belgium",     "Denmark",     "Australia",    "France",    "Germany",     "International",
    "Austria",     "Ireland",     "Spain",        "Portugal",  "Asean",       "Korea",
    "Undefined",   "Undefined",   "Undefined",    "Undefined", "Undefined",   "Undefined",
    "Undefined",   "Undefined",   "Undefined",    "Undefined", "Undefined",   "Undefined",
    "Undefined",   "Undefined",   "Undefined",    "Undefined", "Undefined",   "Undefined",
    "Undefined",   "Undefined",   "Undefined",    "Undefined", "Undefined",   "Undefined",
    "Undefined",   "Undefined"};

namespace {

constexpr int CopyChunk = 2048;
constexpr char ItalianHeading[] = "Tipi Di Modem Installato";
// Indexed by the trailer's language byte, which counts from 0, whereas LanguageIndex counts from
// 1. LanguageCodes must keep the same order.
constexpr const char* LanguageNames[] = {"English", "German", "French", "Italian", "Spanish"};
constexpr const char* LanguageCodes[] = {"en", "de", "fr", "it", "es"};

// The temporary copy goes away on every road once it has been created.
class TCopyRemover {
 public:
  explicit TCopyRemover(const QString& path) : m_path(path) {}
  ~TCopyRemover() { RemoveWorkFile(m_path); }
  TCopyRemover(const TCopyRemover&) = delete;
  TCopyRemover& operator=(const TCopyRemover&) = delete;

 private:
  QString m_path;
};

// Little-endian: the bytes 44, 1, 0, 0 give 44 + 256 = 300. A top byte of 128 or more would set
// the sign bit, so it throws instead of giving a negative length.
std::int32_t ReadLength(const TTrailerBuffer& buffer, int offset) {
  if (buffer[offset + 3] >= 128) throw EIntOverflow();
  return static_cast<std::int32_t>(buffer[offset] | buffer[offset + 1] << 8 |
                                   buffer[offset + 2] << 16 | buffer[offset + 3] << 24);
}

// The first byte is the text's length and the characters follow. The length is capped at the
// field's capacity, so a byte of 200 in an 8-character field reads 8 characters and does not run
// into the next field.
QByteArray ReadText(const TTrailerBuffer& buffer, int offset, int capacity) {
  const int length = std::min<int>(buffer[offset], capacity);
  return QByteArray(reinterpret_cast<const char*>(buffer.data()) + offset + 1, length);
}

void WriteLength(TTrailerBuffer& buffer, int offset, std::int32_t value) {
  for (int i = 0; i < 4; ++i)
    buffer[offset + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i));
}

// Longer text is cut to the capacity. Bytes behind a shorter text are left as they are, which in
// EncodeTrailer means zero.
void WriteText(TTrailerBuffer& buffer, int offset, const QByteArray& text, int capacity) {
  const int length = std::min<int>(int(text.size()), capacity);
  buffer[offset] = static_cast<std::uint8_t>(length);
  std::copy_n(text.constData(), length, buffer.begin() + offset + 1);
}

// The digests fill the uninterpreted bytes exactly, up to the language byte at 142.
static_assert(DigestOffset + DigestAreaSize == 142);

std::optional<TImageDigests> ReadDigests(const TTrailerBuffer& buffer) {
  // The marker tells whether the area holds digests at all; without it the bytes are not
  // interpreted.
  if (!std::equal(DigestMarker.begin(), DigestMarker.end(), buffer.begin() + DigestOffset))
    return std::nullopt;
  TImageDigests digests;
  const auto* at = buffer.begin() + DigestOffset + DigestMarker.size();
  std::copy_n(at, ImageDigestSize, digests.Boot.begin());
  std::copy_n(at + ImageDigestSize, ImageDigestSize, digests.Main.begin());
  return digests;
}

}  // namespace

TImageDigest ImageDigestOf(const QByteArray& sha256) {
  TImageDigest digest{};
  std::copy_n(sha256.constData(), std::min<qsizetype>(sha256.size(), ImageDigestSize),
              digest.begin());
  return digest;
}

QString ImageDigestText(const TImageDigest& digest) {
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(digest.data()), ImageDigestSize).toHex());
}

// Returns false, with the caller's buffer untouched, when the program cannot be opened or yields
// no complete trailer.
bool ReadPayloadTrailer(const QString& ownPath, TTrailerBuffer& buffer) {
  const QString copyPath = WorkFilePath(QString::fromLatin1(TrailerCopyFile));
  TFile copy = CreateWorkFile(copyPath);
  // Created after the work file, so a creation that throws leaves nothing to remove; from here on
  // the early returns clean up too.
  const TCopyRemover remover(copyPath);
  {
    auto program = TFile::TryOpenRead(ownPath);
    if (!program) return false;
    // The last bytes of a program without a release (a stripped one) belong to its executable
    // image: they are no trailer, and the fields keep what they hold.
    const auto imageEnd = ElfImageEnd(*program);
    // If the end of the executable image cannot be determined, this test is passed over and the
    // last bytes are taken as they are.
    if (imageEnd && program->Size() - *imageEnd < TrailerSize) return false;
    // A program file shorter than the trailer stays at its start and gives a short copy.
    if (!program->Seek(-TrailerSize, SEEK_END)) program->Seek(0, SEEK_SET);
    std::array<char, CopyChunk> chunk{};
    for (;;) {
      const std::size_t n = program->Read(chunk.data(), chunk.size());
      if (n == 0) break;
      copy.WriteAll(chunk.data(), n);
    }
    copy.Close();
  }
  TFile reopened = TFile::OpenRead(copyPath);
  // Exposes the short copy made from a program file smaller than a trailer.
  if (reopened.Size() != TrailerSize) return false;
  TTrailerBuffer read{};
  std::size_t have = 0;
  while (have < read.size()) {
    const std::size_t n = reopened.Read(read.data() + have, read.size() - have);
    if (n == 0) return false;
    have += n;
  }
  buffer = read;
  return true;
}

// Each text field takes its capacity plus one length byte: the model at 8 fills bytes 8 to 16, so
// the next starts at 17. Flags count as set only when their byte is exactly 1. Throws EIntOverflow
// if a length does not fit.
TTrailerFields ParseTrailer(const TTrailerBuffer& buffer) {
  TTrailerFields fields;
  fields.BootLength = ReadLength(buffer, 0);
  fields.MainLength = ReadLength(buffer, 4);
  fields.BootModel = ReadText(buffer, 8, 8);
  fields.MainModel = ReadText(buffer, 17, 8);
  fields.IgnoreModel = buffer[26] == 1;
  fields.BuiltFor = ReadText(buffer, 27, 50);
  fields.Ati3Response = ReadText(buffer, 78, 49);
  fields.TrailerLanguage = buffer[142];
  for (int n = 0; n < CountryCount; ++n) fields.AllowedCountries[n] = buffer[143 + n] == 1;
  fields.Digests = ReadDigests(buffer);
  return fields;
}

void ApplyTrailer(const TTrailerFields& parsed, TTrailerFields& applied, TPayloadHost& host) {
  applied = parsed;
  // Adding 1 to 255 would wrap to 0 in the 8-bit LanguageIndex, hence the exception. By then
  // applied already holds the new fields, while LanguageIndex keeps its former value.
  if (parsed.TrailerLanguage == 255) throw ERangeError();
  LanguageIndex = static_cast<std::uint8_t>(parsed.TrailerLanguage + 1);
  // Index 4 is trailer language 3, Italian; for other languages the heading is not touched.
  if (LanguageIndex == 4) host.SetModelHeading(QString::fromLatin1(ItalianHeading));
}

QString TrailerLanguageName(std::uint8_t trailerLanguage) {
  return trailerLanguage < std::size(LanguageNames)
             ? QString::fromLatin1(LanguageNames[trailerLanguage])
             : QString();
}

void DumpTrailer(const TTrailerFields& fields, TLogSink& log) {
  const auto yesNo = [](bool b) { return QString::fromLatin1(b ? "True" : "False"); };
  log.LogEvent("Boot Length  = " + QString::number(fields.BootLength));
  log.LogEvent("Main Length  = " + QString::number(fields.MainLength));
  log.LogEvent("Boot Model   = " + FromWindows1252(fields.BootModel));
  log.LogEvent("Main Model   = " + FromWindows1252(fields.MainModel));
  log.LogEvent("Ignore Model = " + yesNo(fields.IgnoreModel));
  log.LogEvent("Built For    = " + FromWindows1252(fields.BuiltFor));
  log.LogEvent("ATI3 Response= " + FromWindows1252(fields.Ati3Response));
  QString language = QStringLiteral("Language     = ");
  if (fields.TrailerLanguage < std::size(LanguageNames))
    language += QString::fromLatin1(LanguageNames[fields.TrailerLanguage]);
  log.LogEvent(language);
  QString countries = QStringLiteral("Countries    = ");
  for (int n = 0; n < CountryCount; ++n)
    if (fields.AllowedCountries[n]) countries += QString::fromLatin1(CountryNames[n]);
  log.LogEvent(countries);
}

QString CountryList(const std::array<bool, CountryCount>& allowed) {
  QStringList countries;
  for (int n = 0; n < CountryCount; ++n) {
    // Numbers are padded to three digits: countries 2 and 16 give "002 Finland, 016 Germany".
    if (allowed[std::size_t(n)])
      countries << QStringLiteral("%1 %2").arg(n, 3, 10, QLatin1Char('0')).arg(CountryNames[n]);
  }
  return countries.join(QStringLiteral(", "));
}

// Null for a byte beyond the table, so callers must test the result before using it as text.
const char* LanguageName(std::uint8_t trailerLanguage) {
  return trailerLanguage < std::size(LanguageNames) ? LanguageNames[trailerLanguage] : nullptr;
}

const char* LanguageCode(std::uint8_t trailerLanguage) {
  return trailerLanguage < std::size(LanguageCodes) ? LanguageCodes[trailerLanguage] : nullptr;
}

TTrailerBuffer EncodeTrailer(const TTrailerFields& fields) {
  // Zeroed first, so unused text bytes, and the digest area of a release without digests, have a
  // defined content.
  TTrailerBuffer buffer{};
  WriteLength(buffer, 0, fields.BootLength);
  WriteLength(buffer, 4, fields.MainLength);
  WriteText(buffer, 8, fields.BootModel, 8);
  WriteText(buffer, 17, fields.MainModel, 8);
  buffer[26] = fields.IgnoreModel ? 1 : 0;
  WriteText(buffer, 27, fields.BuiltFor, 50);
  WriteText(buffer, 78, fields.Ati3Response, 49);
  buffer[142] = fields.TrailerLanguage;
  for (int n = 0; n < CountryCount; ++n) buffer[143 + n] = fields.AllowedCountries[n] ? 1 : 0;
  if (fields.Digests) {
    // Each copy continues where the last one ended: marker, boot digest, main digest, the order in
    // which ReadDigests takes them.
    auto at = std::copy(DigestMarker.begin(), DigestMarker.end(), buffer.begin() + DigestOffset);
    at = std::copy(fields.Digests->Boot.begin(), fields.Digests->Boot.end(), at);
    std::copy(fields.Digests->Main.begin(), fields.Digests->Main.end(), at);
  }
  return buffer;
}
