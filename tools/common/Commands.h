#pragma once

#include <QStringList>
#include <initializer_list>

inline constexpr int ExitOk = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitUsage = 2;

// One command of a program made of commands ("htpack build ...").
struct TCommandEntry {
  const char* name;
  int (*run)(const QStringList& arguments);  // the arguments after the command's name
};

// The main of such a program: "--help" (or "-h") prints `usage`, "--version" the program's
// version, a command runs on the arguments after its name and its status is the program's.
// Anything else is a wrong command line: one line and a hint to --help, status 2. A command
// that throws ends with "PROGRAM COMMAND: what it threw" and status 1.
int RunCommands(int argc, char** argv, const char* program, const char* usage,
                std::initializer_list<TCommandEntry> commands);
