/*
 * Turns the program's arguments into a TCommandLine and answers the modes that need no window.
 * ParseProgramArguments looks at the first argument: --version and --list-ports go to ReadRequest,
 * which has its own short list of permitted followers, and everything else is read as the window's
 * command line. Parsing prints nothing; a mistake comes back as a TCommandLine in the mode
 * WrongCommandLine with its text in Error. AnswerCommandLine then prints the help, version, port
 * listing or error and returns the exit status. Options of Qt have to be recognised here too, or
 * they would be refused as unknown.
 */
#include "program/CommandLine.h"

#include <cstdio>

#include "HtVersion.h"
#include "messages/OutsideText.h"
#include "modem/PortChoice.h"
#include "program/PortListing.h"
#include "program/ReleaseSummary.h"

// The literal starts right behind the opening parenthesis, so the help has no blank first line. A
// closing parenthesis followed directly by a double quote inside the text would end it early.
const char ProgramUsage[] = R"(Usage: htflash [/ud | /UD] [--no-capture]
       htflash --list-ports [--json]
       htflash --help | --version
The Halvern Tarrow Flash Utility: finds the modems on COM1 to COM4 and flashes the firmware
release carried in its own program file into the one you tick.

  /ud, /UD      debug mode: the log lists the release's trailer and echoes the modem's lines
                during the uploads; only as the first argument, written exactly so
  --no-capture  keep no capture of the lines: without it each port's line is captured
                beside the support log ($XDG_STATE_HOME/htflash/, else ~/.local/state/htflash/)
                for support and for replaying in the simulator
  --list-ports  list the serial ports that would be COM1 to COM4 now, as the window chooses
                them, where each choice came from and what the system knows of each port,
                and the ports left out; needs no display
  --json        with --list-ports: one JSON object on standard output instead of lines
  -h, --help    show this help and exit
  --version     show the version and the firmware release this program carries, and exit
Qt's own options, such as -style or -platform, are taken as usual; any other option ends the
program with status 2. Arguments that do not start with "-" are ignored.

The line: 115200 bit/s, 8 data bits, no parity, 1 stop bit, RTS/CTS hardware flow control,
through the modem's serial cable (straight through, with RTS, CTS and DTR wired; no null-modem
cable) on a serial port of the machine or a USB serial adapter.

Environment:
  HTFLASH_COM1 ... HTFLASH_COM4   the device that is COM1 ... COM4 ("none": no device);
                                  unset, the settings file's choice, else the serial ports
                                  that are there (on-board first, then USB by socket)
  HTFLASH_DRIVE_C                 the directory where the expanded images are kept while
                                  they are sent (default $XDG_RUNTIME_DIR/htflash, else
                                  $HOME/.cache/htflash)

Settings file: $XDG_CONFIG_HOME/htflash/ports.conf (default ~/.config/htflash/ports.conf),
lines such as "COM1 = /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3X-if00-port0", and
"capture = off" to keep no capture of the lines in any run.

The log is also written to standard error, one line each. The release sits behind the
program's executable image: never strip htflash.
Exit status: 0 success, 1 failure, 2 wrong command line.
)";

namespace {

// Qt's own options, as the application object takes them out of the command line: some take
// the next argument as their value, a few also "-name=value"; two dashes count as one.
enum class TValue { None, Next, NextOrEquals, EqualsOnly };

// One option of Qt that the window's command line lets through. `name` is stored without dashes,
// because QtOptionOf strips them before comparing.
struct TQtOption {
  const char* name;
  TValue value;
};

// `value` decides whether the following argument is skipped unread. A wrong entry would either
// hide a mistaken option behind Qt's or report a legitimate value that starts with "-" as unknown.
constexpr TQtOption QtOptions[] = {
    {"style", TValue::NextOrEquals},
    {"stylesheet", TValue::NextOrEquals},
    {"widgetcount", TValue::None},
    {"reverse", TValue::None},
    {"qmljsdebugger", TValue::EqualsOnly},
    {"platform", TValue::Next},
    {"platformpluginpath", TValue::Next},
    {"platformtheme", TValue::Next},
    {"plugin", TValue::Next},
    {"qwindowgeometry", TValue::Next},
    {"qwindowicon", TValue::Next},
    {"qwindowtitle", TValue::Next},
    {"session", TValue::Next},
    // The X11 platform's own.
    {"display", TValue::Next},
    {"geometry", TValue::Next},
    {"name", TValue::Next},
    {"visual", TValue::Next},
    {"nograb", TValue::None},
    {"dograb", TValue::None},
};

// Depot mode's options, for a hint when one is given without --batch.
constexpr const char* DepotOptions[] = {"--port",   "--dry-run", "--jobs",
                                        "--report", "--verbose", "--quiet"};

constexpr char HelpSwitch[] = "--help";
constexpr char ShortHelpSwitch[] = "-h";
constexpr char VersionSwitch[] = "--version";
constexpr char ListPortsSwitch[] = "--list-ports";
constexpr char JsonSwitch[] = "--json";
constexpr char NoCaptureSwitch[] = "--no-capture";
// Serves only to give a better message when the window's scan meets one of these: "must be the
// first argument" instead of "unknown option".
constexpr const char* LeadingSwitches[] = {VersionSwitch, ListPortsSwitch, "--batch",
                                           "--batch-port"};

// Starts from a fresh TCommandLine, so switches read before the mistake, such as --no-capture, are
// not carried into the result.
TCommandLine Wrong(const QString& error) {
  TCommandLine line;
  line.Mode = TProgramMode::WrongCommandLine;
  line.Error = error;
  return line;
}

bool IsHelp(const QString& argument) {
  return argument == QLatin1String(HelpSwitch) || argument == QLatin1String(ShortHelpSwitch);
}

// Qt's option that `argument` is, or null; `inlineValue` tells whether it carries its value.
const TQtOption* QtOptionOf(const QString& argument, bool& inlineValue) {
  // Removes one dash or two, so "-style" and "--style" both become "style"; a lone "-" becomes an
  // empty name, which matches nothing.
  QString bare = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
  const qsizetype equals = bare.indexOf(QLatin1Char('='));
  inlineValue = equals >= 0;
  // Cut at the first "=", so a value may hold further ones: "-stylesheet=a=b" is looked up as
  // "stylesheet".
  if (inlineValue) bare.truncate(equals);
  for (const TQtOption& option : QtOptions) {
    if (bare != QLatin1String(option.name)) continue;
    // The spelling must suit the option: "-style=fusion" is accepted, but "-platform=xcb" gives
    // null and ends up as an unknown option, since that one takes its value only from the next
    // argument.
    if (inlineValue)
      return option.value == TValue::NextOrEquals || option.value == TValue::EqualsOnly ? &option
                                                                                        : nullptr;
    // The reverse case: "-qmljsdebugger" without "=" is not accepted.
    return option.value == TValue::EqualsOnly ? nullptr : &option;
  }
  return nullptr;
}

QString UnknownOption(const QString& argument) {
  // Only the part before "=" is compared, so "--jobs=4" still gets the hint about depot mode. The
  // plain message quotes the argument whole.
  const QString name = argument.section(QLatin1Char('='), 0, 0);
  for (const char* depot : DepotOptions) {
    if (name == QLatin1String(depot))
      return QStringLiteral("%1 belongs to depot mode: htflash --batch %1 ...").arg(name);
  }
  return QStringLiteral("unknown option '%1'").arg(argument);
}

// --version and --list-ports: what may follow them.
TCommandLine ReadRequest(const QStringList& arguments, TProgramMode mode) {
  TCommandLine line;
  line.Mode = mode;
  // Begins at 2 because 0 is the program's name and 1 the switch that led here.
  for (qsizetype i = 2; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    // Arguments are judged from left to right, so help wins only if no mistake stands before it:
    // "--version --help" shows the help, "--version x --help" is an error.
    if (IsHelp(argument)) {
      line.Mode = TProgramMode::Help;
      return line;
    }
    // After --version this test fails and --json falls through to the unknown options. Giving it
    // twice after --list-ports changes nothing.
    if (mode == TProgramMode::ListPorts && argument == QLatin1String(JsonSwitch)) {
      line.Json = true;
      continue;
    }
    if (!argument.startsWith(QLatin1Char('-')))
      return Wrong(QStringLiteral("%1 takes no argument '%2'").arg(arguments[1], argument));
    return Wrong(UnknownOption(argument));
  }
  return line;
}

}  // namespace

TCommandLine ParseProgramArguments(const QStringList& arguments) {
  // A list with just the program's name, or an empty one, skips this and both loops below, leaving
  // the TCommandLine at its defaults.
  if (arguments.size() > 1) {
    if (arguments[1] == QLatin1String(VersionSwitch))
      return ReadRequest(arguments, TProgramMode::Version);
    if (arguments[1] == QLatin1String(ListPortsSwitch))
      return ReadRequest(arguments, TProgramMode::ListPorts);
  }
  // The window's command line. A help request anywhere is answered; the first mistake is named.
  TCommandLine line;
  // A pass of its own, ahead of the checks, so that help is shown even behind a mistake: "--bogus
  // --help" gives the help, not an error. It also takes a --help that stands where a Qt option's
  // value would be.
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (IsHelp(arguments[i])) {
      line.Mode = TProgramMode::Help;
      return line;
    }
  }
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    // Plain words and the debug switches, which start with "/", are passed over here without
    // effect on the result.
    if (!argument.startsWith(QLatin1Char('-'))) continue;
    if (argument == QLatin1String(NoCaptureSwitch)) {
      line.NoCapture = true;
      continue;
    }
    bool inlineValue = false;
    if (const TQtOption* option = QtOptionOf(argument, inlineValue)) {
      // Nothing more to skip: the option has no value, or "=" already brought it.
      if (option->value == TValue::None || inlineValue) continue;
      if (i + 1 >= arguments.size())
        return Wrong(QStringLiteral("Qt's option '%1' needs a value").arg(argument));
      // Steps over the value without looking at it, so it may start with a dash: in "-geometry
      // -0+0" the second argument is not taken for an option.
      ++i;
      continue;
    }
    // Reached only by arguments that are neither --no-capture nor Qt's. These tests must precede
    // UnknownOption, which would call such switches unknown.
    for (const char* leading : LeadingSwitches) {
      if (argument == QLatin1String(leading))
        return Wrong(QStringLiteral("%1 must be the first argument").arg(argument));
    }
    if (argument == QLatin1String(JsonSwitch))
      return Wrong(
          QStringLiteral("--json goes with --list-ports or --batch, as the first "
                         "argument"));
    return Wrong(UnknownOption(argument));
  }
  return line;
}

// Requested output goes to standard output and complaints to standard error, so a listing can be
// piped on without messages mixed in. The switch has no default label, which lets a compiler warn
// when a new mode is not handled here.
int AnswerCommandLine(const TCommandLine& commandLine) {
  switch (commandLine.Mode) {
    case TProgramMode::Help:
      std::fputs(ProgramUsage, stdout);
      return 0;
    case TProgramMode::Version: {
      std::printf("htflash %s\n", HtVersion);
      // Passed through "%s" rather than as the format itself, so a percent sign in a line is
      // printed as it is.
      for (const QString& line : DescribeOwnRelease()) std::printf("%s\n", qUtf8Printable(line));
      return 0;
    }
    case TProgramMode::ListPorts: {
      // The ports are chosen when the request is answered, not while parsing. Problems in the
      // settings file are reported but do not stop the listing or change the status 0.
      const TPortChoice choice = ChooseComPortsNow();
      // A problem quotes the settings file's own line, which may hold anything.
      for (const QString& problem : choice.settingsProblems)
        std::fprintf(stderr, "%s\n",
                     qUtf8Printable(OneLine(
                         QStringLiteral("htflash: %1: %2").arg(choice.settingsPath, problem))));
      const QByteArray listing = commandLine.Json ? PortListingJson(choice) : PortListing(choice);
      // Written by its size, without adding a line end: the text goes out exactly as the listing
      // function made it.
      std::fwrite(listing.constData(), 1, std::size_t(listing.size()), stdout);
      return 0;
    }
    case TProgramMode::WrongCommandLine:
      std::fprintf(stderr, "htflash: %s\nTry 'htflash --help' for more information.\n",
                   qUtf8Printable(commandLine.Error));
      // The usage text promises status 2 for a wrong command line, so the constant and that text
      // have to agree.
      return ExitWrongCommandLine;
    // Nothing is printed for the window; the 0 returned below then only means that there was
    // nothing to answer.
    case TProgramMode::Window:
      break;
  }
  return 0;
}
