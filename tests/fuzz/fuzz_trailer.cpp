// The trailer parser and its debug listing on any 193 bytes (the input, cut or padded with
// zeros). A length is refused exactly when its top byte is 128 or more; every field reads as
// its bytes say; the listing has its nine lines with their 15-character labels; encoding the
// fields and parsing again gives the same fields; applying them refuses only language 255.

#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstring>

#include "FuzzCheck.h"
#include "messages/Codepage.h"
#include "messages/Errors.h"
#include "messages/MessageTable.h"
#include "payload/PayloadHost.h"
#include "payload/Trailer.h"

namespace {

// Keeps what it is told: log lines in order of arrival and the last heading, which stays empty
// when none is set.
class TRecordingHost : public TPayloadHost {
 public:
  void LogEvent(const QString& text) override { Lines << text; }
  void SetModelHeading(const QString& caption) override { Heading = caption; }
  QStringList Lines;
  QString Heading;
};

// Every label is padded to the same width, which lets CheckListing cut the value off at a fixed
// column.
const char* const Labels[] = {
    "Boot Length  = ", "Main Length  = ", "Boot Model   = ", "Main Model   = ", "Ignore Model = ",
    "Built For    = ", "ATI3 Response= ", "Language     = ", "Countries    = "};
const char* const Languages[] = {"English", "German", "French", "Italian", "Spanish"};

// Little-endian and computed in 64 bits: bytes 1, 2, 0, 0 give 513, and a top byte of 128 gives
// 2147483648, one more than a signed 32-bit integer holds.
std::int64_t Length(const TTrailerBuffer& b, int at) {
  return b[at] + b[at + 1] * 256LL + b[at + 2] * 65536LL + b[at + 3] * 16777216LL;
}

// The byte at `at` counts the characters that follow it. A count above the field's capacity is
// cut: 200 in a field of 8 still reads 8, so the text cannot run into the next field.
QByteArray Text(const TTrailerBuffer& b, int at, int capacity) {
  return QByteArray(reinterpret_cast<const char*>(b.data()) + at + 1,
                    std::min<int>(b[at], capacity));
}

// Digests must be present in both or absent from both; once that holds, testing a alone makes both
// dereferences valid.
bool SameFields(const TTrailerFields& a, const TTrailerFields& b) {
  return a.BootLength == b.BootLength && a.MainLength == b.MainLength &&
         a.BootModel == b.BootModel && a.MainModel == b.MainModel &&
         a.IgnoreModel == b.IgnoreModel && a.BuiltFor == b.BuiltFor &&
         a.Ati3Response == b.Ati3Response && a.TrailerLanguage == b.TrailerLanguage &&
         a.AllowedCountries == b.AllowedCountries &&
         a.Digests.has_value() == b.Digests.has_value() &&
         (!a.Digests || (a.Digests->Boot == b.Digests->Boot && a.Digests->Main == b.Digests->Main));
}

// Each text field takes its count byte plus its capacity, so BootModel at 8 ends before 17 and
// BuiltFor at 27 before 78. A flag is true for exactly 1; a byte of 2 reads as false.
void CheckFields(const TTrailerBuffer& b, const TTrailerFields& f) {
  HT_FUZZ_CHECK(f.BootLength == Length(b, 0), "BootLength");
  HT_FUZZ_CHECK(f.MainLength == Length(b, 4), "MainLength");
  HT_FUZZ_CHECK(f.BootModel == Text(b, 8, 8), "BootModel");
  HT_FUZZ_CHECK(f.MainModel == Text(b, 17, 8), "MainModel");
  HT_FUZZ_CHECK(f.IgnoreModel == (b[26] == 1), "IgnoreModel");
  HT_FUZZ_CHECK(f.BuiltFor == Text(b, 27, 50), "BuiltFor");
  HT_FUZZ_CHECK(f.Ati3Response == Text(b, 78, 49), "Ati3Response");
  HT_FUZZ_CHECK(f.TrailerLanguage == b[142], "TrailerLanguage");
  for (int n = 0; n < CountryCount; ++n)
    HT_FUZZ_CHECK(f.AllowedCountries[n] == (b[143 + n] == 1), "AllowedCountries");
}

void CheckListing(const TTrailerFields& f) {
  TRecordingHost log;
  DumpTrailer(f, log);
  HT_FUZZ_CHECK(log.Lines.size() == 9, "nine lines");
  for (int i = 0; i < 9; ++i)
    HT_FUZZ_CHECK(log.Lines[i].startsWith(QLatin1String(Labels[i])), "labels in order");
  QStringList values;
  for (const QString& line : log.Lines) values << line.mid(15);
  // Names follow each other in index order with nothing added between them; no allowed country
  // leaves an empty value.
  QString countries;
  for (int n = 0; n < CountryCount; ++n)
    if (f.AllowedCountries[n]) countries += QLatin1String(CountryNames[n]);
  HT_FUZZ_CHECK(values[0] == QString::number(f.BootLength), "Boot Length line");
  HT_FUZZ_CHECK(values[1] == QString::number(f.MainLength), "Main Length line");
  HT_FUZZ_CHECK(values[2] == FromWindows1252(f.BootModel), "Boot Model line");
  HT_FUZZ_CHECK(values[3] == FromWindows1252(f.MainModel), "Main Model line");
  HT_FUZZ_CHECK(values[4] == QLatin1String(f.IgnoreModel ? "True" : "False"), "Ignore line");
  HT_FUZZ_CHECK(values[5] == FromWindows1252(f.BuiltFor), "Built For line");
  HT_FUZZ_CHECK(values[6] == FromWindows1252(f.Ati3Response), "ATI3 line");
  // Languages from 5 up have no name here, so the value must be empty.
  HT_FUZZ_CHECK(
      values[7] == QLatin1String(f.TrailerLanguage < 5 ? Languages[f.TrailerLanguage] : ""),
      "Language line");
  HT_FUZZ_CHECK(values[8] == countries, "Countries line");
}

// Applying must also set the shared LanguageIndex to the language plus one, so Italian, 3 in the
// trailer, becomes 4. Language 254 still gives 255, while 255 must raise ERangeError.
void CheckApply(const TTrailerFields& f) {
  TRecordingHost host;
  TTrailerFields applied;
  try {
    ApplyTrailer(f, applied, host);
  } catch (const ERangeError&) {
    HT_FUZZ_CHECK(f.TrailerLanguage == 255, "only language 255 is out of range");
    return;
  }
  HT_FUZZ_CHECK(f.TrailerLanguage != 255, "language 255 is refused");
  HT_FUZZ_CHECK(SameFields(applied, f), "applied fields are the parsed ones");
  HT_FUZZ_CHECK(LanguageIndex == f.TrailerLanguage + 1, "LanguageIndex");
  HT_FUZZ_CHECK(host.Heading.isEmpty() == (LanguageIndex != 4), "only Italian sets the heading");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TTrailerBuffer buffer{};
  // The guard keeps memcpy from being handed a null pointer for empty input.
  if (size > 0) std::memcpy(buffer.data(), data, std::min(size, buffer.size()));
  // Bytes 3 and 7 are the top bytes of the two lengths.
  const bool overflow = buffer[3] >= 128 || buffer[7] >= 128;

  TTrailerFields fields;
  try {
    fields = ParseTrailer(buffer);
  } catch (const EIntOverflow&) {
    HT_FUZZ_CHECK(overflow, "overflow only for a top byte of 128 or more");
    return 0;
  }
  HT_FUZZ_CHECK(!overflow, "a top byte of 128 or more overflows");
  CheckFields(buffer, fields);
  HT_FUZZ_CHECK(SameFields(ParseTrailer(buffer), fields), "a second parse gives the same");
  CheckListing(fields);
  // Fields are compared, not bytes, because different trailers can parse alike: a flag byte of 2
  // and one of 0 both read as false.
  HT_FUZZ_CHECK(SameFields(ParseTrailer(EncodeTrailer(fields)), fields),
                "encoding and parsing again gives the same fields");
  CheckApply(fields);
  return 0;
}
