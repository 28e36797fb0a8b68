#include <QStringList>
#include <cstdio>

#include "batch/BatchOptions.h"
#include "batch/PortRun.h"
#include "services/ProcessArguments.h"

namespace {

const char PortUsage[] =
    "Usage: htflash-port --batch-port SLOT DEVICE LABEL [OPTION]...\n"
    "One port of a depot run in a process of its own: htflash --batch starts one for each port\n"
    "and reads its events, one JSON object per line on standard output. It is not run by hand;\n"
    "see 'htflash --help' for depot mode.\n";

}  // namespace

// `main` of `htflash-port`: one port of a depot run, started by `htflash --batch` and by
// nothing else. It holds depot mode's port alone, so none of the window's libraries are loaded
// when a run starts a process for each of its ports.
int main(int argc, char* argv[]) {
  KeepProcessArguments(argc, argv);
  const QStringList& arguments = ProcessArguments();
  if (arguments.size() == 2 &&
      (arguments[1] == QLatin1String("--help") || arguments[1] == QLatin1String("-h"))) {
    std::fputs(PortUsage, stdout);
    return 0;
  }
  if (arguments.size() < 2 || arguments[1] != QLatin1String(PortRunSwitch)) {
    std::fputs(
        "htflash-port: it runs one port of a depot run, started by htflash --batch\n"
        "Try 'htflash-port --help' for more information.\n",
        stderr);
    return 2;
  }
  return RunPortProcess(argc, argv, arguments);
}
