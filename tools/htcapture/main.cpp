// htcapture: reads the captures the flash utility keeps of its lines: a run's timeline, and the
// first place where two runs part.

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

#include "HtVersion.h"
#include "Htcapture.h"

namespace {

const char UsageText[] = R"(Usage: htcapture COMMAND [OPTION]... CAPTURE...
Reads the captures the flash utility keeps of a port's line: every byte each way with its
time, the line's settings and events, the step the utility was in and each log row it wrote.

Commands:
  show   the timeline of one capture, as a person reads it
  diff   the first place where two runs part: a different command, a different answer,
         or a pause that moved

Options:
  -h, --help     show this help and exit
      --version  show the version and exit

'htcapture COMMAND --help' describes a command and its options. Options take their value as
"--opt value" or "--opt=value".
)";

int Hint() {
  std::fputs("Try 'htcapture --help' for more information.\n", stderr);
  return ExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() < 2) {
    std::fputs("htcapture: no command given\n", stderr);
    return Hint();
  }
  const QString command = arguments.at(1);
  const QStringList rest = arguments.mid(2);
  if (command == QLatin1String("--help") || command == QLatin1String("-h")) {
    std::fputs(UsageText, stdout);
    return ExitOk;
  }
  if (command == QLatin1String("--version")) {
    std::printf("htcapture %s\n", HtVersion);
    return ExitOk;
  }
  if (command == QLatin1String("show")) return Show(rest);
  if (command == QLatin1String("diff")) return Diff(rest);
  if (command.startsWith(QLatin1Char('-'))) {
    std::fprintf(stderr, "htcapture: unknown option '%s'\n", qUtf8Printable(command));
  } else {
    std::fprintf(stderr, "htcapture: unknown command '%s'\n", qUtf8Printable(command));
  }
  return Hint();
}
