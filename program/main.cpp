#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "app/Application.h"
#include "app/DesktopProgress.h"
#include "app/DisplayCheck.h"
#include "app/MainWindow.h"
#include "app/StartupCheck.h"
#include "batch/BatchOptions.h"
#include "batch/BatchRun.h"
#include "messages/Diagnostics.h"
#include "payload/Release.h"
#include "program/CommandLine.h"
#include "services/LineCaptures.h"
#include "services/ProcessArguments.h"
#include "services/StopSignals.h"
#include "services/SupportLog.h"

int main(int argc, char* argv[]) {
  KeepProcessArguments(argc, argv);
  // Depot mode needs no display: it is decided before anything of the window is made.
  if (const auto status = RunBatchIfAsked(argc, argv, ProcessArguments())) return *status;
  // So do the requests answered without a window, and a command line the window would not take.
  const TCommandLine commandLine = ParseProgramArguments(ProcessArguments());
  if (commandLine.Mode != TProgramMode::Window) {
    const int status = AnswerCommandLine(commandLine);
    if (commandLine.Mode == TProgramMode::Help) {
      std::fputs("\n", stdout);
      std::fputs(BatchUsage, stdout);
    }
    return status;
  }
  if (!DisplayNamed(ProcessArguments())) return 1;
  const QString hungSessionBus = TDesktopProgress::KeepOffAHungSessionBus();
  TDisplayGuard guard(ProcessArguments());
  THtApplication application(argc, argv);
  guard.Passed();
  const TSupportLogRun supportLog;
  if (!hungSessionBus.isEmpty()) Diagnose(hungSessionBus);
  TStopSignals stop;
  int status = 0;
  {
    TForm1 Form1;
    if (!commandLine.NoCapture && CapturesWanted())
      Form1.Station.KeepCaptures(supportLog.CaptureSite());
    QObject::connect(&stop, &TStopSignals::Stopping, &Form1, [&Form1] { Form1.StopBySignal(); });
    Form1.show();
    QTimer::singleShot(0, &Form1, [&Form1] {
      TCheckedRelease checked;
      CheckOwnRelease(QCoreApplication::applicationFilePath(), &checked);
      // The captures' headers name the images by the digests this check made.
      Form1.Station.TakeReleaseCheck(checked);
    });
    status = application.exec();
    if (stop.Received() != 0) Form1.CleanUpAfterStop();
  }
  if (stop.Received() != 0) stop.EndBySignal();
  return status;
}
