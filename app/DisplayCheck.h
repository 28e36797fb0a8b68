#pragma once

#include <QStringList>

// Without a graphical session Qt cannot make the application object: it aborts with a page of
// text that ends in advice to reinstall. The utility says in one line what is missing instead
// and ends with status 1.

// False, after that line on standard error, when no display is named at all and no platform
// was chosen (QT_QPA_PLATFORM or -platform).
bool DisplayNamed(const QStringList& arguments);

// While it lives, Qt's failure to reach the display ends the program with that one line and
// status 1. Qt's messages of that time are held back, and passed on by Passed() once the
// application object stands.
class TDisplayGuard {
 public:
  explicit TDisplayGuard(const QStringList& arguments);
  ~TDisplayGuard();
  TDisplayGuard(const TDisplayGuard&) = delete;
  TDisplayGuard& operator=(const TDisplayGuard&) = delete;
  void Passed();
};
