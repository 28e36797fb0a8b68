/*
 * Decides which serial line stands behind each of COM1 to COM4 and explains the decision in text.
 * ChooseComPortsNow gathers the names from the environment and the settings file and the ports
 * present from sysfs and Qt, then hands them to ChoosePorts, which works on that input alone.
 * Named ports are placed first, and the COM numbers still free are filled from the remaining ports
 * in a fixed order. Ports without a number are kept with the reason, and ReportPortChoice turns
 * the whole result into log lines.
 */
#include "modem/PortChoice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The loops below index arrays of four entries with this bound, so it cannot grow without them.
// Index i stands for COM i + 1 throughout.
constexpr int ComPorts = 4;

QString ComName(int comNumber) {
  return QStringLiteral("COM%1").arg(comNumber);
}

// "ttyS10" after "ttyS9", "1-10" after "1-2": runs of digits compare by their value.
int NaturalCompare(const QString& a, const QString& b) {
  // Two positions are kept because runs of digits may differ in length: in "ttyS9" and "ttyS10"
  // the runs are 1 and 2 long, and 9 < 10 puts "ttyS9" first where a comparison by character would
  // not.
  qsizetype i = 0;
  qsizetype j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      qsizetype ei = i;
      qsizetype ej = j;
      while (ei < a.size() && a[ei].isDigit()) ++ei;
      while (ej < b.size() && b[ej].isDigit()) ++ej;
      const QString na = a.mid(i, ei - i);
      const QString nb = b.mid(j, ej - j);
      const qulonglong va = na.toULongLong();
      const qulonglong vb = nb.toULongLong();
      if (va != vb) return va < vb ? -1 : 1;
      // Runs of equal value are passed over whole, so "a01" and "a1" compare as equal although
      // their lengths differ.
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
    ++i;
    ++j;
  }
  // One text is used up: the one with something left sorts behind, as "1-2.1" does behind "1-2".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Ports on the board come before the others. Those others go by the place they are plugged into,
// so that their order does not hang on the order in which the kernel numbered them; the device
// name decides only between equal places and among ports on the board.
bool AutomaticOrder(const TPortDescription& a, const TPortDescription& b) {
  if (a.onBoard != b.onBoard) return a.onBoard;
  if (!a.onBoard) {
    if (const int place = NaturalCompare(a.physicalPlace, b.physicalPlace); place != 0)
      return place < 0;
  }
  return NaturalCompare(a.device, b.device) < 0;
}

QString SourceText(TPortSource source, int comNumber, const QString& settingsPath) {
  switch (source) {
    case TPortSource::Variable:
      return QStringLiteral("HTFLASH_COM%1").arg(comNumber);
    case TPortSource::Settings:
      return QStringLiteral("settings %1").arg(settingsPath);
    case TPortSource::Automatic:
      return QStringLiteral("automatic");
    case TPortSource::None:
      break;
  }
  return QStringLiteral("automatic");
}

}  // namespace

std::array<QString, 4> TPortChoice::Devices() const {
  std::array<QString, 4> devices;
  for (int i = 0; i < ComPorts; ++i) devices[i] = coms[i].line.Text;
  return devices;
}

std::array<TLineAddress, 4> TPortChoice::Lines() const {
  std::array<TLineAddress, 4> lines;
  for (int i = 0; i < ComPorts; ++i) lines[i] = coms[i].line;
  return lines;
}

// Also true when each COM number was given the no-device keyword, since that leaves the line empty
// as well.
bool TPortChoice::NoPortAtAll() const {
  return std::all_of(coms.begin(), coms.end(),
                     [](const TComAssignment& com) { return com.line.Empty(); });
}

bool TPortChoice::NoSerialPortFound() const {
  // With nothing left out the second test holds too. A port that was left out for another reason
  // than the console was found, even if no COM number got it, and makes this false.
  return NoPortAtAll() && std::all_of(leftOut.begin(), leftOut.end(), [](const TLeftOutPort& left) {
           return left.port.systemConsole;
         });
}

TPortChoice ChoosePorts(const TPortChoiceInput& input) {
  TPortChoice choice;
  // Fills in the facts of a named port if it is among those present, by its name as given or by
  // the path its link leads to. Without a match `known` is left alone and the assignment stands
  // with its name only.
  const auto describe = [&](TComAssignment& com, const QString& resolved) {
    for (const TPortDescription& port : input.present) {
      if (port.device == com.line.Text || (!resolved.isEmpty() && port.device == resolved)) {
        com.known = true;
        com.port = port;
        return;
      }
    }
  };

  // Holds the names as given and as resolved. With a by-id link that leads to /dev/ttyUSB0 both
  // are in it, so the automatic pass below does not give ttyUSB0 to a second COM number.
  QStringList named;
  for (int i = 0; i < ComPorts; ++i) {
    const TNamedPort* given = nullptr;
    TPortSource source = TPortSource::None;
    // A variable hides the settings' entry for the same COM number, also when it holds the
    // no-device keyword.
    if (!input.variables[i].device.isEmpty()) {
      given = &input.variables[i];
      source = TPortSource::Variable;
    } else if (!input.settings[i].device.isEmpty()) {
      given = &input.settings[i];
      source = TPortSource::Settings;
    }
    if (given == nullptr) continue;
    TComAssignment& com = choice.coms[i];
    com.source = source;
    // The source is already set while the line stays empty: this is what keeps the automatic pass
    // from filling a COM number that is to have no device.
    if (given->device == QLatin1String(NoDeviceKeyword)) continue;
    com.line = ParseLine(given->device, ComName(i + 1));
    named << given->device;
    if (!given->resolved.isEmpty()) named << given->resolved;
    describe(com, given->resolved);
  }

  QList<TPortDescription> candidates;
  for (const TPortDescription& port : input.present) {
    // Asked before the console test, so a console port that was named outright is used and not
    // listed as left out.
    if (named.contains(port.device)) continue;
    if (port.systemConsole) {
      choice.leftOut.append({port, QStringLiteral("the system console runs on it")});
      continue;
    }
    candidates.append(port);
  }
  // The order of this list decides the COM numbers: the first candidate goes to the lowest free
  // one.
  std::stable_sort(candidates.begin(), candidates.end(), AutomaticOrder);

  // Must be asked before the loop below, which changes the source of the COM numbers it fills.
  // Asked afterwards, it would find none free whenever ports are left over, and the wrong reason
  // would be given.
  const bool anyComFree = std::any_of(choice.coms.begin(), choice.coms.end(), [](const auto& com) {
    return com.source == TPortSource::None;
  });
  // With COM2 named and four candidates, the first three go to COM1, COM3 and COM4, and the fourth
  // is left over with `next` at 3.
  qsizetype next = 0;
  for (int i = 0; i < ComPorts; ++i) {
    TComAssignment& com = choice.coms[i];
    if (com.source != TPortSource::None) continue;
    // The COM numbers not reached keep the source None, which DescribeCom shows as no serial port.
    if (next >= candidates.size()) break;
    com.source = TPortSource::Automatic;
    com.line = ParseLine(candidates[next].device, ComName(i + 1));
    com.known = true;
    com.port = candidates[next];
    ++next;
  }
  for (; next < candidates.size(); ++next) {
    choice.leftOut.append(
        {candidates[next], anyComFree ? QStringLiteral("more than four serial ports")
                                      : QStringLiteral("HTFLASH_COMn or the settings name all "
                                                       "four COM ports")});
    // Set only where the automatic choice ran out of COM numbers; when all four were named, the
    // user has chosen already and needs no advice on how to.
    choice.tooManyPorts = choice.tooManyPorts || anyComFree;
  }
  return choice;
}

QList<TPortDescription> EnumerateSerialPorts(const QString& sysRoot, const QString& devRoot) {
  QList<TPortDescription> ports;
  const QDir classDir(sysRoot + QStringLiteral("/class/tty"));
  // The kernel lists the active consoles on one line with spaces between, such as "tty0 ttyS0". An
  // empty line gives one empty entry, which matches no name.
  const QStringList consoles =
      ReadSysfsLine(classDir.filePath(QStringLiteral("console/active"))).split(QLatin1Char(' '));

  // The stable names udev made, by the device they lead to.
  QList<std::pair<QString, QString>> stableNames;
  const QDir byId(devRoot + QStringLiteral("/serial/by-id"));
  // System is needed in the filter because the links lead to device nodes, which QDir counts as
  // neither files nor directories. Sorting by name settles which link is taken when several lead
  // to one device.
  for (const QFileInfo& link :
       byId.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
    const QString target = ResolvedPath(link.absoluteFilePath());
    // A link that resolves to nothing is passed over, so it cannot match a port whose own path
    // does not resolve either.
    if (!target.isEmpty()) stableNames.append({target, link.absoluteFilePath()});
  }

  // Remembered for the second pass: where sysfs exists, its answer on which ports there are is
  // final.
  const bool haveSysfs = classDir.exists();
  const QStringList names = classDir.entryList(QDir::Dirs | QDir::System | QDir::NoDotAndDotDot);
  for (const QString& name : names) {
    const QString ttyDir = classDir.filePath(name);
    // The device's side of a USB gadget is no port of this machine's.
    if (name.startsWith(QLatin1String("ttyGS"))) continue;
    // A serial core port without a UART (the legacy ttyS nodes of most PCs) has type 0.
    if (QFileInfo::exists(ttyDir + QStringLiteral("/type")) &&
        ReadSysfsLine(ttyDir + QStringLiteral("/type")) == QLatin1String("0")) {
      continue;
    }
    // Virtual terminals, pseudo-terminals and the console have no hardware behind them.
    std::optional<TPortDescription> port = ReadPortFacts(name, sysRoot, devRoot);
    if (!port) continue;
    port->systemConsole = consoles.contains(name);
    // Both sides are resolved, so a device path that is itself a link still finds its stable name.
    const QString node = ResolvedPath(port->device);
    for (const auto& [target, link] : stableNames) {
      if (target == node || target == port->device) {
        port->stableName = link;
        break;
      }
    }
    ports.append(*port);
  }

  // With udev the platform knows the names from its hardware database; without sysfs its list
  // is all there is.
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
    // Matched against the sysfs pass by device path, so a port known to both stays one entry.
    const QString device = info.systemLocation();
    auto known = std::find_if(ports.begin(), ports.end(),
                              [&](const TPortDescription& p) { return p.device == device; });
    if (known == ports.end()) {
      // Where sysfs was read, Qt's extra ports are those the tests above turned away. Under
      // another root than /sys they would be this machine's ports mixed into a different tree.
      if (haveSysfs || sysRoot != QLatin1String("/sys")) continue;
      TPortDescription port;
      port.device = device;
      port.onBoard = !info.hasVendorIdentifier();
      ports.append(port);
      // The append may move the list's storage, so the iterator is taken anew before it is used
      // below.
      known = ports.end() - 1;
    }
    // Only gaps are filled: what sysfs told is kept.
    if (known->description.isEmpty()) known->description = info.description();
    if (known->manufacturer.isEmpty()) known->manufacturer = info.manufacturer();
    if (known->serialNumber.isEmpty()) known->serialNumber = info.serialNumber();
    // Both identifiers must be there. The port then no longer counts as on board, which moves it
    // behind those ports in AutomaticOrder.
    if (!known->usb && info.hasVendorIdentifier() && info.hasProductIdentifier()) {
      known->usb = true;
      known->onBoard = false;
      known->vendorId = info.vendorIdentifier();
      known->productId = info.productIdentifier();
    }
  }
  return ports;
}

// A bare name is taken from /dev, so "ttyUSB0" becomes "/dev/ttyUSB0". Only a leading "./" or
// "../" makes it relative to the current directory. An empty name stays empty and does not become
// "/dev/" itself.
QString PortDevicePath(const QString& name) {
  if (name.isEmpty()) return name;
  if (name.startsWith(QLatin1Char('/'))) return name;
  if (name.startsWith(QLatin1String("./")) || name.startsWith(QLatin1String("../")))
    return QDir::current().absoluteFilePath(name);
  return QStringLiteral("/dev/") + name;
}

QByteArray ReadPortSettings(const QString& path, QString& problem) {
  // Not blocking on open: a named pipe with no writer would hold the start-up for good.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A settings file that does not exist is the plain case: empty text and no problem.
    if (errno != ENOENT) problem = QStringLiteral("cannot be read: %1").arg(std::strerror(errno));
    return {};
  }
  QByteArray text;
  struct stat info {};
  // Asked of the open descriptor and not of the path, so type and size belong to the very file
  // that is read below.
  if (::fstat(fd, &info) != 0) {
    problem = QStringLiteral("cannot be read: %1").arg(std::strerror(errno));
  } else if (!S_ISREG(info.st_mode)) {
    problem = QStringLiteral("is no regular file; no port is taken from it");
  } else if (info.st_size > PortSettingsLimit) {
    problem = QStringLiteral("is larger than %1 KiB (%2 bytes); no port is taken from it")
                  .arg(PortSettingsLimit / 1024)
                  .arg(qint64(info.st_size));
  } else {
    text.resize(qsizetype(info.st_size));
    qsizetype have = 0;
    // One read may bring less than asked for, and a signal may interrupt it; both go round again.
    // The end of the file or an error leaves `have` short, which the test below catches.
    while (have < text.size()) {
      const ssize_t n = ::read(fd, text.data() + have, std::size_t(text.size() - have));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += n;
    }
    // A file of 100 bytes must give 100 and then nothing. If one more byte can be read it has
    // grown, and half-written settings are not used.
    char more = 0;
    // A file that changed while it was read is not what its size said.
    if (have != text.size() || ::read(fd, &more, 1) != 0) {
      problem = QStringLiteral("changed while it was read; no port is taken from it");
      text.clear();
    }
  }
  ::close(fd);
  return text;
}

QString PortSettingsPath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask.
  if (base.isEmpty() || !QDir::isAbsolutePath(base))
    base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/htflash/ports.conf");
}

namespace {

// One setting of the settings file: its line's number, key and value, and the line as written.
struct TSettingLine {
  // Counted from 1 over all lines, empty ones and comments included, so it agrees with what an
  // editor shows.
  qsizetype number = 0;
  QString key;
  QString value;
  bool assigned = false;  // the line has its "="
  QString written;
};

// Every line of the settings file that is not empty once its comment is gone.
QList<TSettingLine> SettingLines(const QByteArray& text) {
  QList<TSettingLine> settings;
  const QList<QByteArray> lines = text.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    QString line = QString::fromUtf8(lines[i]);
    // A "#" anywhere starts the comment, so no value can contain one.
    if (const qsizetype hash = line.indexOf(QLatin1Char('#')); hash >= 0) line.truncate(hash);
    line = line.trimmed();
    if (line.isEmpty()) continue;
    // The first "=" divides the line, and later ones belong to the value. Without any, `equals` is
    // -1 and left(-1) gives the whole line as the key, with `assigned` false.
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    settings.append({i + 1, line.left(equals).trimmed(),
                     equals < 0 ? QString() : line.mid(equals + 1).trimmed(), equals >= 0,
                     QString::fromUtf8(lines[i]).trimmed()});
  }
  return settings;
}

bool IsCaptureKey(const QString& key) {
  return key.compare(QLatin1String(CaptureSettingKey), Qt::CaseInsensitive) == 0;
}

}  // namespace

std::array<QString, 4> ParsePortSettings(const QByteArray& text, QStringList& problems) {
  std::array<QString, 4> devices;
  for (const TSettingLine& line : SettingLines(text)) {
    // The capture setting shares the file and is CaptureSetting's to judge. Without its "=" it is
    // not skipped, so a bare key is reported here, once.
    if (line.assigned && IsCaptureKey(line.key)) continue;
    bool numbered = false;
    // The rest behind "COM" must be a number as a whole: "com2" gives 2, while "COM2x" leaves
    // `numbered` false.
    const int n = line.key.startsWith(QLatin1String("COM"), Qt::CaseInsensitive)
                      ? line.key.mid(3).toInt(&numbered)
                      : 0;
    if (!line.assigned || !numbered || n < 1 || n > ComPorts || line.value.isEmpty()) {
      // Number and text go in with a single call, so that a "%1" in the user's line is not taken
      // for a place to fill.
      problems << QStringLiteral("line %1 is not \"COMn = DEVICE\" with n 1 to 4: %2")
                      .arg(QString::number(line.number), line.written);
      continue;
    }
    // When a COM number is named twice, the later line wins.
    devices[static_cast<std::size_t>(n - 1)] = line.value;
  }
  return devices;
}

bool CaptureSetting(const QByteArray& text, QStringList& problems) {
  // On unless the file says otherwise. The last valid line counts, and an invalid one is reported
  // and leaves the value as it was.
  bool on = true;
  for (const TSettingLine& line : SettingLines(text)) {
    if (!line.assigned || !IsCaptureKey(line.key)) continue;
    if (line.value.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0) {
      on = false;
    } else if (line.value.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0) {
      on = true;
    } else {
      problems << QStringLiteral("line %1 is not \"capture = on\" or \"capture = off\": %2")
                      .arg(QString::number(line.number), line.written);
    }
  }
  return on;
}

TPortChoice ChooseComPortsNow(const QString& sysRoot, const QString& devRoot) {
  TPortChoiceInput input;
  // Keeps the name as written beside the path it leads to, which ChoosePorts needs to recognise a
  // port under either. The no-device keyword is no path and is not looked up.
  const auto named = [](const QString& device) {
    return TNamedPort{device, device == QLatin1String(NoDeviceKeyword)
                                  ? QString()
                                  : ResolvedPath(PortDevicePath(device))};
  };
  for (int i = 0; i < ComPorts; ++i) {
    const QByteArray variable = "HTFLASH_COM" + QByteArray::number(i + 1);
    const QString device = qEnvironmentVariable(variable.constData());
    if (!device.isEmpty()) input.variables[static_cast<std::size_t>(i)] = named(device);
  }
  const QString settingsPath = PortSettingsPath();
  QStringList problems;
  QString problem;
  const QByteArray settings = ReadPortSettings(settingsPath, problem);
  if (!problem.isEmpty()) problems << problem;
  // After a problem with the file the text is empty, which yields no devices and no further
  // complaints.
  const std::array<QString, 4> devices = ParsePortSettings(settings, problems);
  for (int i = 0; i < ComPorts; ++i) {
    const QString& device = devices[static_cast<std::size_t>(i)];
    if (!device.isEmpty()) input.settings[static_cast<std::size_t>(i)] = named(device);
  }
  input.present = EnumerateSerialPorts(sysRoot, devRoot);
  TPortChoice choice = ChoosePorts(input);
  // ChoosePorts does not know about the file; path and problems are added here for the report.
  choice.settingsPath = settingsPath;
  choice.settingsProblems = problems;
  return choice;
}

// One COM number's line as things stand now. A variable settles it without the settings file being
// read or the ports listed; otherwise the whole choice is made, since an automatic COM number
// depends on what the others took.
TLineAddress ComLineNow(int comNumber) {
  if (comNumber < 1 || comNumber > ComPorts) return {};
  const QByteArray variable = "HTFLASH_COM" + QByteArray::number(comNumber);
  const QString named = qEnvironmentVariable(variable.constData());
  if (named == QLatin1String(NoDeviceKeyword)) return {};
  if (!named.isEmpty()) return ParseLine(named, ComName(comNumber));
  return ChooseComPortsNow().coms[static_cast<std::size_t>(comNumber - 1)].line;
}

std::optional<TPortDescription> PresentPortFacts(const TLineAddress& line,
                                                 const QList<TPortDescription>& present) {
  // Asked first, as an empty line names no port to look for.
  if (line.Empty()) return std::nullopt;
  // The line may be a link or a bare name, while the ports present go by their device path. An
  // empty result is not compared, so only the text as given can match then.
  const QString resolved = ResolvedPath(PortDevicePath(line.Text));
  for (const TPortDescription& port : present) {
    if (port.device == line.Text || (!resolved.isEmpty() && port.device == resolved)) return port;
  }
  return std::nullopt;
}

QString DescribeCom(const TPortChoice& choice, int comNumber) {
  // `comNumber` must be 1 to 4; it is not checked here.
  const TComAssignment& com = choice.coms[static_cast<std::size_t>(comNumber - 1)];
  const QString source = SourceText(com.source, comNumber, choice.settingsPath);
  if (com.line.Empty()) {
    // An empty line has two causes: no port was left for this COM number, or the named source
    // holds the no-device keyword, and then the text says which source.
    return com.source == TPortSource::None ? QStringLiteral("COM%1: no serial port").arg(comNumber)
                                           : QStringLiteral("COM%1: no serial port (%2 says %3)")
                                                 .arg(comNumber)
                                                 .arg(source, QLatin1String(NoDeviceKeyword));
  }
  // Device and source are filled in together, so that a "%2" within the device's name is not
  // replaced by the source.
  return QStringLiteral("COM%1: %2 (%3)").arg(comNumber).arg(com.line.Text, source) +
         com.line.Kind->Describe(com);
}

QString DescribeLeftOut(const TLeftOutPort& left) {
  QString line = QStringLiteral("%1 is no COM port (%2)").arg(left.port.device, left.why);
  // The colon is added only when there are facts to follow it.
  if (const QString facts = PortFactsText(left.port); !facts.isEmpty())
    line += QStringLiteral(": ") + facts;
  return line;
}

const char NoPortAdvice[] =
    "plug the modem's USB serial adapter (or the USB modem) in and press \"Start Over\"";

// Problems with the settings come first, since they may explain the assignments below them; the
// four COM numbers, the ports left out and the advice follow.
QStringList ReportPortChoice(const TPortChoice& choice, const QString& noPortAdvice) {
  QStringList lines;
  for (const QString& problem : choice.settingsProblems)
    lines << QStringLiteral("htflash: %1: %2").arg(choice.settingsPath, problem);
  for (int n = 1; n <= ComPorts; ++n) lines << QStringLiteral("htflash: ") + DescribeCom(choice, n);
  for (const TLeftOutPort& left : choice.leftOut)
    lines << QStringLiteral("htflash: ") + DescribeLeftOut(left);
  if (choice.tooManyPorts) {
    lines << QStringLiteral(
                 "htflash: to choose the ports, name them in %1, one line each: "
                 "COM1 = /dev/serial/by-id/... (see man htflash)")
                 .arg(choice.settingsPath);
  }
  // The caller supplies the advice, so the last step can suit the way the program is run.
  if (choice.NoSerialPortFound())
    lines << QStringLiteral("htflash: no serial port found: ") + noPortAdvice;
  return lines;
}
