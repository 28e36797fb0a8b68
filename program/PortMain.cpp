#include <QStringList>
#include <cstdio>

#include "batch/BatchOptions.h"
#include "batch/PortRun.h"
#include "services/ProcessArguments.h"

// `main` of `htflash-port`: one port of a depot run, started by `htflash --batch` and by
// nothing else. It holds depot mode's port alone, so none of the window's libraries are loaded
// when a run starts a process for each of its ports.
int main(int argc, char* argv[]) {
  KeepProcessArguments(argc, argv);
  const QStringList& arguments = ProcessArguments();
  if (arguments.size() < 2 || arguments[1] != QLatin1String(PortRunSwitch)) {
    std::fputs("htflash-port: runs one port of `htflash --batch`; see htflash --help\n", stderr);
    return 2;
  }
  return RunPortProcess(argc, argv, arguments);
}
