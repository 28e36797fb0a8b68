#pragma once

#include <QList>
#include <QString>
#include <memory>

class QJsonObject;
class TLineTransport;
struct TComAssignment;
struct TLineKind;
struct TPortIdentity;

// A COM port's line as a value, parsed once where the port enters (a variable, the settings
// file, the command line, the automatic choice) and passed down as it is: its kind, what it
// names (a device of this machine, or a network serial server's host and port), and the name
// the port is shown by.
struct TLineAddress {
  // Null: the COM port has no line.
  const TLineKind* Kind = nullptr;
  // The address as it was written; reports show it so.
  QString Text;
  // The name the port is shown by in what this program says: "COM1", or the address itself
  // where a person named the port by it.
  QString Name;
  // A network serial server's host (a name or an IPv4 address, or an IPv6 address without its
  // brackets) and TCP port; empty for a device of this machine.
  QString Host;
  bool Ipv6 = false;
  quint16 Port = 0;
  // Why the address cannot be used, for a text that its kind claims but that names nothing it
  // can open; opening such a line fails with it.
  QString Problem;

  bool Empty() const { return Kind == nullptr; }
  // How the port is named in a line of text: "COM1 (/dev/ttyUSB0)", or the name alone where it
  // is the address.
  QString Title() const;
  // The line once, however it was written (two addresses with the same text are one line);
  // empty when it cannot be told.
  QString Canonical() const;
};

// What differs between kinds of line: one row per kind. Each row says how its addresses are
// written and read, how a port of the kind is known across runs, described and listed, and
// what carries its bytes.
struct TLineKind {
  // The kind's name in the port listing ("device", "rfc2217", "tcp").
  const char* Name;
  // Whether `text` is written as an address of this kind. The table's first row that claims a
  // text parses it; this machine's devices take every text no other row claims.
  bool (*Claims)(const QString& text);
  // Whether `text`, claimed by this row, names a port on the command line, where a device is
  // given by its full path.
  bool (*TakesArgument)(const QString& text);
  // Fills in the fields of `line` from its Text, or its Problem.
  void (*Parse)(TLineAddress& line);
  // The line once, however it was written; empty when it cannot be told.
  QString (*Canonical)(const TLineAddress& line);
  // What names the port across runs, with what sysfs under `sysfsRoot` knows of it.
  TPortIdentity (*Identity)(const TLineAddress& line, const QString& sysfsRoot);
  // What the report of COM port `com` says of its line, behind its address and the source of
  // the choice (": " and the facts, or nothing).
  QString (*Describe)(const TComAssignment& com);
  // The port listing's fields of the line: "kind", and what else the kind knows.
  void (*List)(const TLineAddress& line, QJsonObject& object);
  // A new transport for lines of this kind.
  std::unique_ptr<TLineTransport> (*Transport)();
};

// The rows, in the order they are asked.
const QList<const TLineKind*>& LineKinds();
// This machine's devices: the row that takes what no other row claims.
const TLineKind& LocalLineKind();
// Adds a row in front of the others (a kind a test brings along).
void AddLineKind(const TLineKind& kind);

// The address `text` as its kind reads it, shown by `name`; empty for an empty text.
TLineAddress ParseLine(const QString& text, const QString& name = {});
// The same for a port named on the command line; empty when `text` names none there.
TLineAddress ParseLineArgument(const QString& text, const QString& name = {});
