// htpack: makes a flash utility for one firmware release (a copy of the bare program with the
// release appended), reads one back or takes it apart, and compresses or expands single image
// streams.

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <exception>
#include <new>

#include "Cli.h"
#include "HtVersion.h"

namespace {

const char Usage[] = R"(Usage: htpack COMMAND [OPTION]... [FILE]...
Makes a flash utility for one firmware release, reads one back or takes it apart, and
compresses or expands single image streams.

Commands:
  build      write a flash utility: the bare program with a release appended
  info       list the release a flash utility carries and check every piece of it
  extract    write the pieces of the release a flash utility carries into a folder, from
             which build makes the same release again
  compress   compress a file into an image stream
  expand     expand an image stream into the file it was made from

Options:
  -h, --help     show this help and exit
      --version  show the version and exit

'htpack COMMAND --help' describes a command and its options. Options take their value as
"--opt value" or "--opt=value".
Exit status: 0 success, 1 failure, 2 wrong command line.
)";

int Hint() {
  std::fputs("Try 'htpack --help' for more information.\n", stderr);
  return ExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() < 2) {
    std::fputs("htpack: no command given\n", stderr);
    return Hint();
  }
  const QString command = arguments.at(1);
  const QStringList rest = arguments.mid(2);
  if (command == QLatin1String("--help") || command == QLatin1String("-h")) {
    std::fputs(Usage, stdout);
    return ExitOk;
  }
  if (command == QLatin1String("--version")) {
    std::printf("htpack %s\n", HtVersion);
    return ExitOk;
  }
  try {
    if (command == QLatin1String("build")) return Build(rest);
    if (command == QLatin1String("info")) return Info(rest);
    if (command == QLatin1String("extract")) return Extract(rest);
    if (command == QLatin1String("compress")) return Compress(rest);
    if (command == QLatin1String("expand")) return Expand(rest);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "htpack %s: not enough memory\n", qUtf8Printable(command));
    return ExitFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "htpack %s: %s\n", qUtf8Printable(command), e.what());
    return ExitFailed;
  }
  if (command.startsWith(QLatin1Char('-')))
    std::fprintf(stderr, "htpack: unknown option '%s'\n", qUtf8Printable(command));
  else
    std::fprintf(stderr, "htpack: unknown command '%s'\n", qUtf8Printable(command));
  return Hint();
}
