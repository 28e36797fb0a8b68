#pragma once

#include <QString>
#include <QStringList>

// The utility's command line. The window takes the debug switch as its first argument, Qt's
// own options (-style, -platform ...) and --no-capture anywhere; every other argument that does
// not start with "-" is ignored, as it always was. The requests answered without a window (--help,
// --version, --list-ports) and depot mode (--batch) stand first. Anything else that starts with
// "-" is a mistake: the program ends with status 2 rather than open the window and leave the
// user guessing whether the option did anything.

enum class TProgramMode { Window, Help, Version, ListPorts, WrongCommandLine };

struct TCommandLine {
  TProgramMode Mode = TProgramMode::Window;
  bool Json = false;  // --list-ports --json
  // --no-capture: the window keeps no capture of the lines.
  bool NoCapture = false;
  QString Error;  // WrongCommandLine: what is wrong, naming the argument
};

inline constexpr int ExitWrongCommandLine = 2;

// Reads `arguments` (the program's name first, as the process was given them). Depot mode's
// own command lines (--batch, --batch-port first) are not read here.
TCommandLine ParseProgramArguments(const QStringList& arguments);

// The usage text of --help (depot mode's follows it).
extern const char ProgramUsage[];

// For every mode but Window: answers on standard output (or names the mistake on standard
// error) and returns the exit status. Needs no display and no application object.
int AnswerCommandLine(const TCommandLine& commandLine);
