#include "program/CommandLine.h"

#include <cstdio>

#include "HtVersion.h"

namespace {

const char Usage[] = R"(Usage: htflash [/ud | /UD]
       htflash --help | --version
The Halvern Tarrow Flash Utility: finds the modems on COM1 to COM4 and flashes the firmware
release carried in its own program file into the one you tick.

  /ud, /UD    debug mode: the log lists the release's trailer and echoes the modem's lines
              during the uploads; only as the first argument, written exactly so
  --help      show this help and exit
  --version   show the version and exit
Other arguments are ignored; Qt's own options, such as -style, are taken as usual.

Environment:
  HTFLASH_COM1 ... HTFLASH_COM4   the device that is COM1 ... COM4 ("none": no device);
                                  unset, the settings file's choice, else the serial ports
                                  that are there (on-board first, then USB by socket)
  HTFLASH_DRIVE_C                 the directory where the expanded images are kept while
                                  they are sent (default $XDG_RUNTIME_DIR/htflash, else
                                  $HOME/.cache/htflash)

Settings file: $XDG_CONFIG_HOME/htflash/ports.conf (default ~/.config/htflash/ports.conf),
lines such as "COM1 = /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3X-if00-port0".

The log is also written to standard error, one line each. The release sits behind the
program's executable image: never strip htflash.
)";

}  // namespace

std::optional<int> AnswerInformationRequest(const QStringList& arguments) {
  if (arguments.size() < 2) return std::nullopt;
  if (arguments[1] == QLatin1String("--help")) {
    std::fputs(Usage, stdout);
    return 0;
  }
  if (arguments[1] == QLatin1String("--version")) {
    std::printf("htflash %s\n", HtVersion);
    return 0;
  }
  return std::nullopt;
}
