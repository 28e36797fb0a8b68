// htcapture: reads the captures the flash utility keeps of its lines: a run's timeline, and the
// first place where two runs part.

#include "Commands.h"
#include "Htcapture.h"

namespace {

const char UsageText[] = R"(Usage: htcapture COMMAND [OPTION]... CAPTURE...
Reads the captures the flash utility keeps of a port's line: every byte each way with its
time, the line's settings and events, the step the utility was in and each log row it wrote.

Commands:
  show   the timeline of one capture, as a person reads it
  diff   the first place where two runs part: a different command, a different answer,
         or a pause that moved

Options:
  -h, --help     show this help and exit
      --version  show the version and exit

'htcapture COMMAND --help' describes a command and its options. Options take their value as
"--opt value" or "--opt=value".
)";

}  // namespace

int main(int argc, char** argv) {
  return RunCommands(argc, argv, "htcapture", UsageText, {{"show", Show}, {"diff", Diff}});
}
