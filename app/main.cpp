#include "app/Application.h"
#include "app/MainWindow.h"
#include "app/SupportLog.h"

int main(int argc, char* argv[]) {
  THtApplication application(argc, argv);
  const TSupportLogRun supportLog;
  TForm1 Form1;
  Form1.show();
  return application.exec();
}
