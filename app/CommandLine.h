#pragma once

#include <QStringList>
#include <optional>

// The utility's command line: the debug switch as its first argument, and --help and --version
// in that place, answered before anything else is started.

// Keeps the arguments exactly as the process was given them. Call it before the application
// object is made: Qt takes its own options (-style, -platform and so on) out of argv then, which
// would move a later argument into the debug switch's place.
void KeepProcessArguments(int argc, const char* const* argv);
// What KeepProcessArguments kept; empty when it was not called.
const QStringList& ProcessArguments();

// When argument 1 is --help or --version: prints the usage or the version on standard output
// and returns the exit status. Needs no display and no application object.
std::optional<int> AnswerInformationRequest(const QStringList& arguments);
