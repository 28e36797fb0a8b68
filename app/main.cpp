/*
 * Answers information requests and checks for a display before the application object exists, then
 * runs the window's event loop and returns its status.
 */
#include <QCoreApplication>
#include <QTimer>

#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/DisplayCheck.h"
#include "app/MainWindow.h"
#include "app/StartupCheck.h"
#include "app/StopSignals.h"
#include "app/SupportLog.h"

int main(int argc, char* argv[]) {
  KeepProcessArguments(argc, argv);
  if (const auto status = AnswerInformationRequest(ProcessArguments())) return *status;
  if (!DisplayNamed(ProcessArguments())) return 1;
  TDisplayGuard guard(ProcessArguments());
  THtApplication application(argc, argv);
  guard.Passed();
  const TSupportLogRun supportLog;
  TStopSignals stop;
  int status = 0;
  {
    TForm1 Form1;
    QObject::connect(&stop, &TStopSignals::Stopping, &Form1, [&Form1] { Form1.StopBySignal(); });
    Form1.show();
    // A zero timer fires only once exec() runs, so the check does not hold up show().
    QTimer::singleShot(0, &Form1, [] { CheckOwnRelease(QCoreApplication::applicationFilePath()); });
    status = application.exec();
    if (stop.Received() != 0) Form1.CleanUpAfterStop();
  }
  // The block above has closed, so the window is already destroyed.
  if (stop.Received() != 0) stop.EndBySignal();
  return status;
}
