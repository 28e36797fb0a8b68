#pragma once

#include <QString>
#include <utility>

// The application's error report: what a handler throws ends that handler only; its text is
// shown in a critical box titled with the application title, and the program goes on.
inline constexpr char ApplicationTitle[] = "Halvern Tarrow Flash Utility";

// The text on standard error (and in the support log) and in the box.
void ShowErrorMessage(const QString& text);
// The box alone, for a report whose lines have gone to standard error already.
void ShowErrorBox(const QString& text);

// Shows the exception being handled; call it from inside a catch block only.
void ShowCurrentException();

// Runs a handler of the window. Qt's widget code cannot be unwound safely, so an error is
// reported before it could leave the handler.
template <typename Handler>
void RunGuarded(Handler&& handler) {
  try {
    std::forward<Handler>(handler)();
  } catch (...) {
    ShowCurrentException();
  }
}
