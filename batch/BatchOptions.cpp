/*
 * Turns the two command lines of depot mode into option structures: the one a user types and the
 * one a run gives to each port's process. Both parsers walk the arguments once by index, and
 * ValueOf() moves that index when a value stands in an argument of its own. The first wrong
 * argument ends the parse with an empty result and a text in `error`. ImageArgument() and
 * ParseImageArgument() are two halves of one format and must change together.
 */
#include "batch/BatchOptions.h"

#include <QRegularExpression>
#include <algorithm>

#include "modem/LineAddress.h"

// The figures in this text are typed by hand. The 256 MiB and the 10 seconds are ReportLimit and
// ProgressLineInterval in BatchRun.cpp, and the port names follow ComNumberOf(), so a change there
// needs one here.
const char BatchUsage[] =
    R"(Depot mode: every modem on the given ports, one process per port, without a window:
  htflash --batch [--port P]... [--dry-run] [--finish-unfinished] [--json] [--jobs N]
                  [--report FILE] [--verbose | --quiet] [--no-capture]

  --port P        COM1 to COM4 (chosen as the window chooses them), a device path such as
                  /dev/ttyUSB3, or a network serial server's port, rfc2217://HOST:PORT or
                  tcp://HOST:PORT (repeatable); without it, every COM port that has a device
  --dry-run       the probe, the country check and the release check only: nothing that
                  enters the boot loader is sent; the result says what a real run would do
  --finish-unfinished
                  a modem left in its boot loader by a flash cut short on the same port is
                  finished through that flash's record: the record, not the modem, vouches
                  for its country (the boot loader must answer ATI0 as it did then); without
                  it such a modem is checked as any other, and refused
  --json          standard output carries JSON Lines only: one object per event and a last
                  object per port with its result (schema: man htflash)
  --jobs N        at most N ports at once (default: all)
  --report FILE   the CSV file that gets one line per port of this run: a regular file of
                  at most 256 MiB (default $XDG_STATE_HOME/htflash/depot-report.csv, else
                  ~/.local/state/htflash/depot-report.csv, readable by you alone); a report
                  that cannot be written makes the exit status 1
  --verbose       the log's debug lines too (the release's trailer, the modem's lines during
                  the uploads)
  --quiet         standard error carries the results and the summary only
  --no-capture    keep no capture of the ports' lines (each port's is kept beside the
                  support log otherwise; "capture = off" in the settings file says the same)
The log goes to standard error, one line per event with its port in front; an upload's
progress is one line per port, rewritten in place on a terminal, else one line per port at
most every 10 seconds. A port ends verified only when every image the boot loader asked for
was sent and taken, the modem started its code, and the restarted modem answers with the
release's identification text. Results: verified, unverified, refused, no modem, not
flashable, failed (dry run: ready). Exit status: 0 when every port asked (without --port:
every flashable modem found) ended verified (dry run: ready) and the report was written, 1
otherwise, 2 for a wrong command line, 128 + the signal when stopped by SIGINT, SIGTERM or
SIGHUP (130, 143, 129).
Example: htflash --batch --port COM1 --port /dev/ttyUSB3 --json > run.jsonl
)";

namespace {

// "--opt value" or "--opt=value"; advances `i` past a separate value.
std::optional<QString> ValueOf(const QStringList& a, int& i, const QString& name, QString& error) {
  const QString& arg = a[i];
  // "--report=" gives an empty value, not a missing one, so callers that need text test for it
  // themselves.
  if (arg.startsWith(name + QLatin1Char('='))) return arg.mid(name.size() + 1);
  if (i + 1 >= a.size()) {
    error = QStringLiteral("option %1 needs a value").arg(name);
    return std::nullopt;
  }
  // The next argument is taken whatever it looks like: "--report --json" names a report "--json"
  // and does not switch JSON on.
  return a[++i];
}

bool Is(const QString& arg, const char* name) {
  const QString n = QString::fromLatin1(name);
  // The "=" is part of the test so that a longer name with the same start, such as "--ports", does
  // not pass for "--port".
  return arg == n || arg.startsWith(n + QLatin1Char('='));
}

std::optional<TImageCheck> ParseImageArgument(const QString& argument) {
  const QStringList parts = argument.split(QLatin1Char(':'));
  // A digest in hexadecimal holds no colon, so a well-formed argument splits into exactly three
  // parts.
  if (parts.size() != 3) return std::nullopt;
  TImageCheck check;
  if (parts[0] == QLatin1String("boot")) {
    check.Image = TReleaseImage::Boot;
  } else if (parts[0] != QLatin1String("main")) {
    // "main" sets nothing and relies on the image that a new TImageCheck starts with.
    return std::nullopt;
  }
  bool number = false;
  check.ExpandedSize = parts[1].toLongLong(&number);
  // Lower case only, as toHex() writes it in ImageArgument(). The 64 digits become the 32 bytes of
  // a SHA-256 digest. The test must come before fromHex(), which skips characters that are not
  // hexadecimal digits instead of failing.
  static const QRegularExpression Sha256(QStringLiteral("^[0-9a-f]{64}$"));
  if (!number || check.ExpandedSize < 0 || !Sha256.match(parts[2]).hasMatch()) return std::nullopt;
  check.ExpandedDigest = QByteArray::fromHex(parts[2].toLatin1());
  return check;
}

}  // namespace

QString ImageArgument(const TImageCheck& check) {
  return QStringLiteral("%1:%2:%3")
      .arg(ImageName(check.Image), QString::number(check.ExpandedSize),
           QString::fromLatin1(check.ExpandedDigest.toHex()));
}

int ComNumberOf(const QString& port) {
  // Anchored at both ends: "com3" gives 3, while "COM5" and "COM12" give 0 and are then treated
  // like a device path.
  static const QRegularExpression com(QStringLiteral("^COM([1-4])$"),
                                      QRegularExpression::CaseInsensitiveOption);
  const auto m = com.match(port);
  return m.hasMatch() ? m.captured(1).toInt() : 0;
}

std::optional<TBatchOptions> ParseBatchOptions(const QStringList& a, QString& error) {
  TBatchOptions o;
  // Starts at 2, after the program's name and --batch.
  for (int i = 2; i < a.size(); ++i) {
    const QString& arg = a[i];
    if (arg == QLatin1String("--dry-run")) {
      o.DryRun = true;
    } else if (arg == QLatin1String(FinishUnfinishedSwitch)) {
      o.FinishUnfinished = true;
    } else if (arg == QLatin1String("--json")) {
      o.Json = true;
    } else if (arg == QLatin1String("--verbose")) {
      o.Verbose = true;
    } else if (arg == QLatin1String("--quiet")) {
      o.Quiet = true;
    } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
      // Help does not end the parse: a wrong argument after it is still an error.
      o.Help = true;
    } else if (arg == QLatin1String(NoCaptureSwitch)) {
      o.NoCapture = true;
    } else if (Is(arg, "--port")) {
      const auto v = ValueOf(a, i, QStringLiteral("--port"), error);
      if (!v) return std::nullopt;
      // The COM test comes first, so ParseLineArgument() only has to judge what is not COM1 to
      // COM4.
      if (v->isEmpty() || (ComNumberOf(*v) == 0 && ParseLineArgument(*v).Empty())) {
        error = QStringLiteral(
                    "--port takes COM1 to COM4, a device path or rfc2217://HOST:PORT or "
                    "tcp://HOST:PORT, not \"%1\"")
                    .arg(*v);
        return std::nullopt;
      }
      // COM1 and com1 are one port; device paths differ by every letter, as their files do.
      const int com = ComNumberOf(*v);
      const bool given = std::any_of(o.Ports.begin(), o.Ports.end(), [&](const QString& p) {
        return com > 0 ? ComNumberOf(p) == com : p == *v;
      });
      // A repeated port is dropped without an error and the first spelling stays. Different paths
      // to one device both pass here; TBatchRun::Plan() compares their canonical addresses later.
      if (!given) o.Ports << *v;
    } else if (Is(arg, "--jobs")) {
      const auto v = ValueOf(a, i, QStringLiteral("--jobs"), error);
      if (!v) return std::nullopt;
      bool ok = false;
      o.Jobs = v->toInt(&ok);
      // 0 is refused when typed, because in Jobs it stands for no limit, which is what leaving the
      // option out gives.
      if (!ok || o.Jobs < 1 || o.Jobs > 1000) {
        error = QStringLiteral("--jobs takes a number from 1 to 1000, not \"%1\"").arg(*v);
        return std::nullopt;
      }
    } else if (Is(arg, "--report")) {
      const auto v = ValueOf(a, i, QStringLiteral("--report"), error);
      if (!v) return std::nullopt;
      if (v->isEmpty()) {
        error = QStringLiteral("--report needs a file name");
        return std::nullopt;
      }
      o.Report = *v;
    } else {
      error = QStringLiteral("unknown argument \"%1\"").arg(arg);
      return std::nullopt;
    }
  }
  // Tested after the loop, so the order of the two switches does not matter.
  if (o.Verbose && o.Quiet) {
    error = QStringLiteral("--verbose and --quiet exclude each other");
    return std::nullopt;
  }
  return o;
}

// Reads what TBatchRun::StartJob() writes. An argument not known here fails the parse, so a new
// one must be added on both sides.
std::optional<TPortRunOptions> ParsePortRunOptions(const QStringList& a, QString& error) {
  // Five are the program's name, the switch and the three fixed places. Those three are read by
  // position, so a device or label that begins with dashes is not mistaken for an option.
  if (a.size() < 5) {
    error = QStringLiteral("%1 needs SLOT DEVICE LABEL").arg(QLatin1String(PortRunSwitch));
    return std::nullopt;
  }
  TPortRunOptions o;
  bool ok = false;
  o.Slot = a[2].toInt(&ok);
  // A port named by its path has no COM number of its own; the run gives it slot 1, so the range
  // holds for it too.
  if (!ok || o.Slot < 1 || o.Slot > 4) {
    error = QStringLiteral("slot must be 1 to 4");
    return std::nullopt;
  }
  o.Device = a[3];
  o.Label = a[4];
  for (int i = 5; i < a.size(); ++i) {
    if (Is(a[i], ProgramSwitch)) {
      const auto v = ValueOf(a, i, QString::fromLatin1(ProgramSwitch), error);
      if (!v) return std::nullopt;
      o.Program = *v;
    } else if (Is(a[i], RunVersionSwitch)) {
      const auto v = ValueOf(a, i, QString::fromLatin1(RunVersionSwitch), error);
      if (!v) return std::nullopt;
      o.RunVersion = *v;
    } else if (Is(a[i], AdapterSerialSwitch)) {
      const auto v = ValueOf(a, i, QString::fromLatin1(AdapterSerialSwitch), error);
      if (!v) return std::nullopt;
      o.AdapterSerial = *v;
    } else if (a[i] == QLatin1String("--dry-run")) {
      o.DryRun = true;
    } else if (a[i] == QLatin1String(FinishUnfinishedSwitch)) {
      o.FinishUnfinished = true;
    } else if (a[i] == QLatin1String("--verbose")) {
      o.Verbose = true;
    } else if (a[i] == QLatin1String(CaptureRunSwitch) && i + 1 < a.size()) {
      // This switch takes its value only from the next argument, not after "=". As the last
      // argument it fails the size test and ends as unknown.
      o.CaptureRun = a[++i];
    } else if (a[i] == QLatin1String(ImageSwitch) && i + 1 < a.size()) {
      const auto image = ParseImageArgument(a[++i]);
      if (!image) {
        // The index already stands on the value, so the message quotes the rejected text and not
        // the switch.
        error = QStringLiteral("%1 takes NAME:SIZE:SHA256, not \"%2\"")
                    .arg(QLatin1String(ImageSwitch), a[i]);
        return std::nullopt;
      }
      // Each --image adds an entry, in the order given; a repeated image is not merged.
      o.ReleaseCheck.Images.push_back(*image);
    } else {
      error = QStringLiteral("unknown argument \"%1\"").arg(a[i]);
      return std::nullopt;
    }
  }
  return o;
}
