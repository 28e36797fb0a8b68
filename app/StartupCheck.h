#pragma once

#include <QString>

struct TCheckedRelease;

// The utility checks its own release once when it starts, as `htpack info` would. A release
// that is missing (a stripped program) or damaged is reported once, on standard error and in
// the error box, and the program goes on: a flash then finds the damage itself and sends
// nothing. True when the release is sound; the images as the check found them in `checked`
// when given.
bool CheckOwnRelease(const QString& programPath, TCheckedRelease* checked = nullptr);
