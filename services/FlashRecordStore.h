#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "modem/LineAddress.h"
#include "modem/PortIdentity.h"
#include "sequencer/FlashRecords.h"

// The records of flashes in progress, one small JSON file per port identity in the private
// state directory (the support log's: 0700, each file 0600), each written whole to a
// temporary file and renamed into place, so that a record is either all there or not at all.
// A record that cannot be parsed, belongs to another user, can be written by others or names
// another port is said on standard error and never trusted.
class TFlashRecordStore : public TFlashRecords {
 public:
  using TLineFor = std::function<TLineAddress(int comNumber)>;

  // `directory` empty: the state directory; `lineFor` empty: the line the machine names for
  // COMn now.
  explicit TFlashRecordStore(QString directory = {}, TLineFor lineFor = {});

  std::optional<TFlashRecord> Find(int port) override;
  void Write(int port, const TFlashRecord& record) override;
  void Remove(int port) override;

  // The same, for a port given by its identity.
  std::optional<TFlashRecord> Find(const TPortIdentity& identity);
  void Write(const TPortIdentity& identity, const TFlashRecord& record);
  void Remove(const TPortIdentity& identity);

  QString Directory() const { return m_directory; }
  // The file that holds the record of the port with `identity`.
  QString PathFor(const TPortIdentity& identity) const;

 private:
  TPortIdentity IdentityOf(int port) const;
  // The state directory opened without following a link, made when missing; -1 (said on
  // standard error) when it cannot be used.
  int OpenDirectory() const;

  QString m_directory;
  TLineFor m_lineFor;
};
