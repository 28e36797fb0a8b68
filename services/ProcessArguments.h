#pragma once

#include <QStringList>

// The program's arguments exactly as the process was given them.

// Keeps them. Call it before the application object is made: Qt takes its own options
// (-style, -platform and so on) out of argv then, which would move a later argument into the
// debug switch's place.
void KeepProcessArguments(int argc, const char* const* argv);
// What KeepProcessArguments kept; empty when it was not called.
const QStringList& ProcessArguments();
