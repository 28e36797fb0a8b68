/*
 * Turns a missing or unreachable display into one line on standard error and exit status 1.
 * DisplayNamed() looks only at the arguments and the environment; TDisplayGuard then installs
 * HoldMessage, which queues Qt's messages and ends the process on a fatal one. The handler is a
 * plain function, so its state lives in globals and only one guard may be active at a time.
 */
#include "app/DisplayCheck.h"

#include <unistd.h>

#include <QtGlobal>
#include <cstdio>
#include <vector>

namespace {

// The platform Qt is told to use, or empty for its default.
QString ChosenPlatform(const QStringList& arguments) {
  // The argument wins over the environment. Index 0 is the program's name, and a trailing
  // -platform without a value falls back to QT_QPA_PLATFORM.
  const qsizetype at = arguments.indexOf(QLatin1String("-platform"));
  if (at > 0 && at + 1 < arguments.size()) return arguments[at + 1];
  return qEnvironmentVariable("QT_QPA_PLATFORM");
}

void SayNoDisplay(const QString& why) {
  std::fprintf(stderr, "htflash: %s: start htflash in a graphical session\n", qUtf8Printable(why));
  std::fflush(stderr);
}

struct THeld {
  QtMsgType type;
  const char* file;
  int line;
  const char* function;
  const char* category;
  QString text;
};

QtMessageHandler g_previous = nullptr;
std::vector<THeld>* g_held = nullptr;
QString* g_failure = nullptr;

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  // Qt aborts once a handler returns from a fatal message, so the process ends here, without
  // running destructors or exit handlers.
  if (type == QtFatalMsg) {
    SayNoDisplay(*g_failure);
    ::_exit(1);
  }
  g_held->push_back({type, context.file, context.line, context.function, context.category, text});
}

}  // namespace

bool DisplayNamed(const QStringList& arguments) {
  if (!ChosenPlatform(arguments).isEmpty() || !qEnvironmentVariableIsEmpty("DISPLAY") ||
      !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return true;
  SayNoDisplay(QStringLiteral("no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"));
  return false;
}

TDisplayGuard::TDisplayGuard(const QStringList& arguments) {
  const QString platform = ChosenPlatform(arguments);
  const QString display =
      !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qEnvironmentVariableIsEmpty("DISPLAY")
          ? qEnvironmentVariable("WAYLAND_DISPLAY")
          : qEnvironmentVariable("DISPLAY");
  g_failure = new QString(
      !platform.isEmpty()
          ? QStringLiteral("the window cannot be shown through the platform \"%1\"").arg(platform)
          : QStringLiteral("cannot open the display \"%1\"").arg(display));
  g_held = new std::vector<THeld>;
  // Installed last, because HoldMessage uses both objects made above.
  g_previous = qInstallMessageHandler(HoldMessage);
}

void TDisplayGuard::Passed() {
  // Makes a second call harmless: the destructor calls this again after an explicit Passed().
  if (!g_held) return;
  qInstallMessageHandler(g_previous);
  // The earlier handler is already back and the queue is moved out, so replayed messages are not
  // queued again.
  const std::vector<THeld> held = std::move(*g_held);
  delete g_held;
  g_held = nullptr;
  delete g_failure;
  g_failure = nullptr;
  for (const THeld& m : held) {
    const QMessageLogContext context(m.file, m.line, m.function, m.category);
    if (g_previous)
      g_previous(m.type, context, m.text);
    else
      qt_message_output(m.type, context, m.text);
  }
}

TDisplayGuard::~TDisplayGuard() {
  Passed();
}
