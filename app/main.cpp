#include "app/Application.h"
#include "app/MainWindow.h"

int main(int argc, char* argv[]) {
  THtApplication application(argc, argv);
  TForm1 Form1;
  Form1.show();
  return application.exec();
}
