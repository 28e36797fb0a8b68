/*
 * Decides whether a kept flash record may still be relied on, by its age, the modem it names, its
 * country and the boot loader's answer. The checks run in that order and the first that fails
 * gives the reason; an empty result means that none objects.
 */
#include "sequencer/FlashRecords.h"

#include <chrono>

namespace {

// The modem's country setting covers the codes below this one; later ones are never asked.
constexpr int FirstUnaskedCountry = 25;
// Clocks of one computer disagree by no more than this between two runs.
constexpr auto ClockSlack = std::chrono::minutes(5);

}  // namespace

QString RecordRefusal(const TFlashRecord& record, const QByteArray& ati3Response,
                      const std::array<bool, 50>& allowedCountries, const QDateTime& now) {
  if (!record.CountryChecked.isValid())
    return QStringLiteral("it does not say when the country was checked");
  // Positive for a past check, negative for one dated after `now`. A record 3 minutes ahead
  // passes; one 6 minutes ahead is refused.
  const auto age = std::chrono::milliseconds(record.CountryChecked.msecsTo(now));
  if (age < -std::chrono::duration_cast<std::chrono::milliseconds>(ClockSlack))
    return QStringLiteral("it was made in the future (%1)")
        .arg(record.CountryChecked.toString(Qt::ISODate));
  // An age of exactly the lifetime is already too old.
  if (age >= FlashRecordLifetime)
    return QStringLiteral("the country was checked %1, more than 7 days ago")
        .arg(record.CountryChecked.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
  if (record.Ati3Response != ati3Response)
    return QStringLiteral("it was made for another modem (\"%1\", this release is for \"%2\")")
        .arg(QString::fromLatin1(record.Ati3Response), QString::fromLatin1(ati3Response));
  // Exactly three digits are required before toInt, which would also take a sign or spaces: "022"
  // gives 22, while "22" and "+22" give -1.
  bool numeric = record.Country.size() == 3;
  for (const char c : record.Country) numeric = numeric && c >= '0' && c <= '9';
  const int country = numeric ? record.Country.toInt() : -1;
  // This range check also keeps the index into `allowedCountries` within its 50 entries.
  if (country < 0 || country >= FirstUnaskedCountry)
    return QStringLiteral("it names no country code the modem can report (\"%1\")")
        .arg(QString::fromLatin1(record.Country));
  if (!allowedCountries[static_cast<std::size_t>(country)])
    return QStringLiteral("its country %1 is none this release is made for")
        .arg(QString::fromLatin1(record.Country));
  if (record.BootLoaderAnswer.isEmpty())
    return QStringLiteral("it keeps no answer of the modem's boot loader to tell the modem by");
  return {};
}
