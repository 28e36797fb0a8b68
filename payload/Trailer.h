#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

class TLogSink;
class TPayloadHost;

// The record that ends the program file and describes the payload in front of it.
inline constexpr int TrailerSize = 193;
// The warning sound in front of the images has this fixed length.
inline constexpr std::int32_t SoundLength = 27958;
inline constexpr int CountryCount = 50;

using TTrailerBuffer = std::array<std::uint8_t, TrailerSize>;

// What `htpack build` keeps in the 13 trailer bytes the utility otherwise leaves alone (offset
// 129): a marker, then the first 4 bytes of the SHA-256 of the boot image's expanded text and
// of the main image's (zero for an absent image). The marker starts with a byte that is no
// text, so no release made before it carries it by chance; readers that ignore these bytes
// read the trailer as before.
inline constexpr int DigestOffset = 129;
inline constexpr int DigestAreaSize = 13;
inline constexpr std::array<std::uint8_t, 5> DigestMarker{0x89, 'H', 'T', 'D', 0x01};
inline constexpr int ImageDigestSize = 4;
static_assert(DigestMarker.size() + 2 * ImageDigestSize == DigestAreaSize);
using TImageDigest = std::array<std::uint8_t, ImageDigestSize>;

struct TImageDigests {
  TImageDigest Boot{};
  TImageDigest Main{};
};

// The digest a trailer keeps of an image whose expanded text has this SHA-256.
TImageDigest ImageDigestOf(const QByteArray& sha256);
// A kept digest as people read it: its bytes in hexadecimal ("d057a3f0").
QString ImageDigestText(const TImageDigest& digest);

struct TTrailerFields {
  std::int32_t BootLength = 0;
  std::int32_t MainLength = 0;
  QByteArray BootModel;  // at most 8 characters
  QByteArray MainModel;  // at most 8 characters
  bool IgnoreModel = false;
  QByteArray BuiltFor;      // at most 50 characters
  QByteArray Ati3Response;  // at most 49 characters
  std::uint8_t TrailerLanguage = 0;
  std::array<bool, CountryCount> AllowedCountries{};
  std::optional<TImageDigests> Digests;  // empty when the release carries none (an older one)
};

// The temporary copy of the trailer (a work-file name: it lies in the drive C: directory).
inline constexpr char TrailerCopyFile[] = "~1~w~1~z.$$$";

// The name of the trailer's language byte ("English" for 0 to "Spanish" for 4); empty for any
// other value.
QString TrailerLanguageName(std::uint8_t trailerLanguage);

// Names of the country codes 0 to 49 for the debug listing (at most 13 characters each).
extern const char* const CountryNames[CountryCount];

// The countries a release allows, as people read them: "004 U.K., 016 Germany" (the code in
// three digits, as the modem reports it, then its name); empty when none is allowed.
QString CountryList(const std::array<bool, CountryCount>& allowed);

// "English" ... "Spanish" for the trailer's language 0 to 4, and "en" ... "es"; null beyond.
const char* LanguageName(std::uint8_t trailerLanguage);
const char* LanguageCode(std::uint8_t trailerLanguage);

// Copies the last 193 bytes of the program file through TrailerCopyFile into `buffer`.
// True when exactly 193 bytes were read from behind the program's executable image; the
// buffer changes only then. Throws EInOutError when the copy cannot be created or written.
bool ReadPayloadTrailer(const QString& ownPath, TTrailerBuffer& buffer);

// Throws EIntOverflow for a length whose top byte is 128 or more.
TTrailerFields ParseTrailer(const TTrailerBuffer& buffer);

// Makes `parsed` the working settings: copies it into `applied`, sets LanguageIndex
// (ERangeError for language 255) and, for Italian, the heading over the port lines.
void ApplyTrailer(const TTrailerFields& parsed, TTrailerFields& applied, TPayloadHost& host);

// Lists the fields in the log, one line each.
void DumpTrailer(const TTrailerFields& fields, TLogSink& log);

// The trailer that ParseTrailer reads back as `fields` (texts cut to their capacities; the
// bytes the utility does not interpret are zero, or the digests when `fields` has them). Used
// by the payload builder.
TTrailerBuffer EncodeTrailer(const TTrailerFields& fields);
