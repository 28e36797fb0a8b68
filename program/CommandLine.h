#pragma once

#include <QStringList>
#include <optional>

// The utility's command line: the debug switch as its first argument, and --help and --version
// in that place, answered before anything else is started.

// When argument 1 is --help or --version: prints the usage or the version on standard output
// and returns the exit status. Needs no display and no application object.
std::optional<int> AnswerInformationRequest(const QStringList& arguments);
