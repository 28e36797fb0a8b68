/*
 * Runs one command out of a table and turns its outcome into the process's exit status. The first
 * argument selects the help text, the version or the entry with exactly that name; a missing or
 * unknown one prints a line and ends in the shared hint, whose value is status 2.
 */
#include "Commands.h"

#include <QCoreApplication>
#include <cstdio>
#include <exception>
#include <new>

#include "HtVersion.h"

int RunCommands(int argc, char** argv, const char* program, const char* usage,
                std::initializer_list<TCommandEntry> commands) {
  // Must exist before the next line: QCoreApplication::arguments() needs the application object.
  QCoreApplication app(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  const auto hint = [program] {
    std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
    return ExitUsage;
  };
  if (arguments.size() < 2) {
    std::fprintf(stderr, "%s: no command given\n", program);
    return hint();
  }
  const QString command = arguments.at(1);
  if (command == QLatin1String("--help") || command == QLatin1String("-h")) {
    std::fputs(usage, stdout);
    return ExitOk;
  }
  if (command == QLatin1String("--version")) {
    std::printf("%s %s\n", program, HtVersion);
    return ExitOk;
  }
  for (const TCommandEntry& entry : commands) {
    if (command != QLatin1String(entry.name)) continue;
    try {
      return entry.run(arguments.mid(2));
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "%s %s: not enough memory\n", program, entry.name);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s %s: %s\n", program, entry.name, e.what());
    }
    // Reached only after one of the handlers above, since a normal run has already returned the
    // command's own status.
    return ExitFailed;
  }
  std::fprintf(stderr, "%s: unknown %s '%s'\n", program,
               command.startsWith(QLatin1Char('-')) ? "option" : "command",
               qUtf8Printable(command));
  return hint();
}
