#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/DisplayCheck.h"
#include "app/MainWindow.h"

int main(int argc, char* argv[]) {
  KeepProcessArguments(argc, argv);
  if (const auto status = AnswerInformationRequest(ProcessArguments())) return *status;
  if (!DisplayNamed(ProcessArguments())) return 1;
  TDisplayGuard guard(ProcessArguments());
  THtApplication application(argc, argv);
  guard.Passed();
  TForm1 Form1;
  Form1.show();
  return application.exec();
}
