#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>

#include "modem/LineAddress.h"
#include "modem/PortFacts.h"

// Which serial device is COM1 to COM4. Most machines have no legacy COM port: the modem sits
// behind a USB serial adapter or is a USB modem, and the utility is started from a menu where no
// variable can be set. So COMn is, in this order: HTFLASH_COMn when set; else the device the
// user's settings file names for COMn; else the next serial port that is there, on-board UARTs
// by number first, then USB serial adapters and USB modems by their place on the bus. The
// choice is made afresh at every detection.

enum class TPortSource { None, Variable, Settings, Automatic };

// A device that a variable or the settings name for one COM port; `resolved` is the device it
// leads to (symbolic links followed), to leave that port out of the automatic choice. "none"
// names no device: the COM port stays without one.
struct TNamedPort {
  QString device;
  QString resolved;
};

struct TPortChoiceInput {
  std::array<TNamedPort, 4> variables;
  std::array<TNamedPort, 4> settings;
  QList<TPortDescription> present;
};

struct TComAssignment {
  TLineAddress line;  // empty: COMn has no device; shown as "COMn"
  TPortSource source = TPortSource::None;
  bool known = false;  // `port` describes the device
  TPortDescription port;
};

struct TLeftOutPort {
  TPortDescription port;
  QString why;
};

struct TPortChoice {
  std::array<TComAssignment, 4> coms;
  // Ports that are there and are no COM port.
  QList<TLeftOutPort> leftOut;
  // Some of them were left out because the automatic choice had more ports than COM ports.
  bool tooManyPorts = false;
  QString settingsPath;  // where the settings were looked for, for the report
  QStringList settingsProblems;

  // The addresses of COM1 to COM4 as written, and as lines.
  std::array<QString, 4> Devices() const;
  std::array<TLineAddress, 4> Lines() const;
  bool NoPortAtAll() const;
  // No COM port has a device and no serial port is there to be had either (the system
  // console's aside).
  bool NoSerialPortFound() const;
};

inline constexpr char NoDeviceKeyword[] = "none";

// The choice itself, from what is given; nothing read from the machine. Each address named is
// parsed here, where it enters.
TPortChoice ChoosePorts(const TPortChoiceInput& input);

// The serial ports that have hardware behind them, from sysfs under `sysRoot` (never a bare
// /dev/ttyS node without a UART), with device names under `devRoot`. Works without udev; the
// platform's own port list only adds the names it has.
QList<TPortDescription> EnumerateSerialPorts(const QString& sysRoot = QStringLiteral("/sys"),
                                             const QString& devRoot = QStringLiteral("/dev"));

// The path a device name leads to, as the serial port opens it: an absolute path as it is, a
// name that starts with "./" or "../" from the current folder, any other name under /dev
// ("ttyUSB0", "pts/3"). Every reader of a port's device (its identity, ModemManager's name for
// it, the report of the choice) goes by this path, so all of them mean the device that opens.
QString PortDevicePath(const QString& name);

// The settings file: $XDG_CONFIG_HOME/htflash/ports.conf, else ~/.config/htflash/ports.conf.
QString PortSettingsPath();
// The largest settings file read; a larger one is refused whole, never read in part.
inline constexpr qint64 PortSettingsLimit = 64 * 1024;
// The settings file's text, read without waiting for a writer (a named pipe or a device at its
// name is refused, as is a file over PortSettingsLimit). Empty and no problem when there is
// no such file; empty with `problem` set when it is not used.
QByteArray ReadPortSettings(const QString& path, QString& problem);
// Lines "COMn = DEVICE" (n 1 to 4); "#" starts a comment. What cannot be read is noted in
// `problems` and left out. The line of another setting (CaptureSettingKey) is no port's.
std::array<QString, 4> ParsePortSettings(const QByteArray& text, QStringList& problems);
// "capture = off" keeps no capture of the lines (see LineCaptures.h); "on", the default, keeps
// them. Another value is noted in `problems` and leaves them on.
inline constexpr char CaptureSettingKey[] = "capture";
bool CaptureSetting(const QByteArray& text, QStringList& problems);

// The choice as the machine has it now: the variables, the settings file, the ports present
// (sysfs and device names under the roots given, which only tests change).
TPortChoice ChooseComPortsNow(const QString& sysRoot = QStringLiteral("/sys"),
                              const QString& devRoot = QStringLiteral("/dev"));

// The line of COMn (1 to 4) as the machine names it now: HTFLASH_COMn when set, else the whole
// choice's; for a link that was given no ports.
TLineAddress ComLineNow(int comNumber);
// What the machine knows of the device of `line`, when it is one of the serial ports `present`
// (as EnumerateSerialPorts found them).
std::optional<TPortDescription> PresentPortFacts(const TLineAddress& line,
                                                 const QList<TPortDescription>& present);

// One line for COMn (1 to 4): the device, where the choice came from and what is known of it.
QString DescribeCom(const TPortChoice& choice, int comNumber);
// One line for a port that is there and is no COM port: the device, why, what is known of it.
QString DescribeLeftOut(const TLeftOutPort& left);
// What the window tells a person to do when there is no serial port at all.
extern const char NoPortAdvice[];
// Every line of the report at a detection: one per COM port, the ports left out, and what to do
// when there is no serial port at all (`noPortAdvice`).
QStringList ReportPortChoice(const TPortChoice& choice,
                             const QString& noPortAdvice = QString::fromLatin1(NoPortAdvice));
