#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <array>
#include <chrono>
#include <optional>

// What a flash leaves behind once it has passed the country check and is about to enter the
// modem's boot loader. A flash cut short after that point (a pulled cable, lost power, the
// program stopped) leaves the modem in its boot loader, which cannot report the modem's
// country; the record lets a later flash on the same port finish that modem.
struct TFlashRecord {
  // The country code the modem answered, "000" to "024".
  QByteArray Country;
  // When the modem answered it (UTC). A flash that finishes another one through its record
  // keeps that time: the country was checked then, not since.
  QDateTime CountryChecked;
  // The release being flashed: the identification text it was made for, and the SHA-256
  // digests (hex) of its expanded images (empty for an image the flash does not send).
  QByteArray Ati3Response;
  QByteArray BootDigest;
  QByteArray MainDigest;
  // What the modem's boot loader answered to ATI0 (the models whose code it holds) before its
  // first image was programmed: a modem found in its boot loader later answers the same, or is
  // not the modem this record was made for.
  QByteArray BootLoaderAnswer;
};

// The host keeps one record per port, by the port's stable identity (a USB adapter's serial
// number or physical place, else the device's path), so a record names the port it was made
// on, not the COM number that happened to lead to it.
class TFlashRecords {
 public:
  virtual ~TFlashRecords() = default;
  // The record of an unfinished flash on the port of COMn. Empty when there is none; a record
  // that is damaged, foreign or made on another port is reported by the host and never
  // returned.
  virtual std::optional<TFlashRecord> Find(int port) = 0;
  // Replaces the port's record; a failure to write it is reported and never stops a flash.
  virtual void Write(int port, const TFlashRecord& record) = 0;
  virtual void Remove(int port) = 0;
};

// How long the country a record names is taken as checked.
constexpr auto FlashRecordLifetime = std::chrono::days(7);

// Why `record` does not let a modem found in its boot loader pass the country check of the
// release with `ati3Response` and `allowedCountries`, at `now`; empty when it does: the record
// is younger than FlashRecordLifetime (and not from the future), was made for a release of the
// same identification, names a country this release allows and asks for, and keeps what the
// boot loader answered (compared with the boot loader's answer before anything is programmed).
QString RecordRefusal(const TFlashRecord& record, const QByteArray& ati3Response,
                      const std::array<bool, 50>& allowedCountries, const QDateTime& now);
