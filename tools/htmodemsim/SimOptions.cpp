/*
 * Turns command-line arguments into a checked TSimOptions, or into one message saying why they
 * will not do. ParseSimOptions runs getopt_long over its own copy of the arguments, checks each
 * value as it meets it, and checks combinations once the whole line has been read. Command names
 * for the fault options are stored in upper case, and NamesReceipt is a plain set lookup, so its
 * caller must pass the command folded the same way. The scan works through getopt's global
 * variables, so two parses must not run at once.
 */
#include "SimOptions.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>

namespace {

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char above 127 can have.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Succeeds only when the whole text is one number that fits T. from_chars skips no blanks and
// takes no leading plus sign, so " 80" and "+80" fail; "80x" fails because ptr stops before end.
// An unsigned T refuses "-1", and a value too large for T comes back as an error in ec.
template <typename T>
bool ParseNumber(const std::string& text, T& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

// A line faster than this is no serial line; a pause longer than this ends no upload.
constexpr double MaxRate = 1e9;
// One hour. It bounds --stall-for and --replug-after as well as --rx-idle, and the figure is
// repeated as text in their error messages and in SimUsage, so all of them change together.
constexpr int MaxRxIdleMs = 3'600'000;

// The codes getopt_long returns. They start at 256, above any character, so that none can be
// mistaken for a short option or for the '?' and ':' that report errors. OptHelp is 'h' itself,
// which brings -h and --help to the same case.
enum TOption : int {
  OptLink = 256,
  OptSocket,
  OptAti3,
  OptCountry,
  OptAti0,
  OptState,
  OptSilent,
  OptError,
  OptNoiseOn,
  OptDropOn,
  OptCorruptOn,
  OptVerdict,
  OptDropAfter,
  OptStallOn,
  OptStallAfter,
  OptStallFor,
  OptUnplug,
  OptReplugAfter,
  OptReplugLink,
  OptNoise,
  OptSelfStart,
  OptBootCodeFirst,
  OptRate,
  OptRxIdle,
  OptTranscript,
  OptSaveUpload,
  OptReplay,
  OptVersion,
  OptHelp = 'h',
};

// The third field is null throughout, which makes getopt_long return the code in the fourth field
// instead of storing it somewhere. The all-null entry ends the table for getopt_long. A new option
// needs an entry here, a code in TOption, a case in ParseSimOptions and a paragraph in SimUsage.
const option LongOptions[] = {
    {"link", required_argument, nullptr, OptLink},
    {"socket", required_argument, nullptr, OptSocket},
    {"ati3", required_argument, nullptr, OptAti3},
    {"country", required_argument, nullptr, OptCountry},
    {"ati0", required_argument, nullptr, OptAti0},
    {"state", required_argument, nullptr, OptState},
    {"silent", required_argument, nullptr, OptSilent},
    {"error", required_argument, nullptr, OptError},
    {"noise-on", required_argument, nullptr, OptNoiseOn},
    {"drop-on", required_argument, nullptr, OptDropOn},
    {"corrupt-on", required_argument, nullptr, OptCorruptOn},
    {"verdict", required_argument, nullptr, OptVerdict},
    {"drop-after", required_argument, nullptr, OptDropAfter},
    {"stall-on", required_argument, nullptr, OptStallOn},
    {"stall-after", required_argument, nullptr, OptStallAfter},
    {"stall-for", required_argument, nullptr, OptStallFor},
    {"unplug", no_argument, nullptr, OptUnplug},
    {"replug-after", required_argument, nullptr, OptReplugAfter},
    {"replug-link", required_argument, nullptr, OptReplugLink},
    {"noise", no_argument, nullptr, OptNoise},
    {"self-start", no_argument, nullptr, OptSelfStart},
    {"boot-code-first", no_argument, nullptr, OptBootCodeFirst},
    {"rate", required_argument, nullptr, OptRate},
    {"rx-idle", required_argument, nullptr, OptRxIdle},
    {"transcript", required_argument, nullptr, OptTranscript},
    {"save-upload", required_argument, nullptr, OptSaveUpload},
    {"replay", required_argument, nullptr, OptReplay},
    {"version", no_argument, nullptr, OptVersion},
    {"help", no_argument, nullptr, OptHelp},
    {nullptr, 0, nullptr, 0},
};

// Finds the full spelling for a code, so messages show "--transcript" even when the user shortened
// it to "--tr". The test of o.name skips the table's closing entry.
std::string NameOf(int value) {
  for (const option& o : LongOptions) {
    if (o.name && o.val == value) return std::string("--") + o.name;
  }
  return "?";
}

// An option not listed here may be given once. A second one ends the parse with an error instead
// of quietly replacing the first value.
bool Repeatable(int value) {
  return value == OptSilent || value == OptError || value == OptNoiseOn || value == OptDropOn ||
         value == OptCorruptOn || value == OptStallOn || value == OptNoise ||
         value == OptSelfStart || value == OptBootCodeFirst || value == OptHelp ||
         value == OptVersion;
}

// The option as the user wrote it, without a value joined by "=".
std::string AsGiven(const char* argument) {
  // The null test covers the closing entry of an argv array.
  const std::string text = argument ? argument : "";
  // Without a "=" find returns npos and substr keeps the whole text; "--noise=5" becomes
  // "--noise".
  return text.substr(0, text.find('='));
}

}  // namespace

// The defaults quoted in this text (016, 800, the two identification strings) are typed in by hand
// from TSimOptions, so a changed default must be changed here too.
std::string SimUsage() {
  return R"(Usage: htmodemsim --link PATH [OPTION]...
       htmodemsim --socket PATH [OPTION]...
       htmodemsim --replay CAPTURE --link PATH | --socket PATH [OPTION]...

A modem with its boot loader on a pseudo-terminal. The terminal is linked at PATH (a stale
link there is replaced) and "htmodemsim: PATH -> DEVICE" is printed once it is in place; point
HTFLASH_COMn at PATH to use it. Runs until SIGTERM, SIGINT or SIGHUP, then removes the link.

With --socket the modem listens on a Unix socket at PATH instead, for the UART of a virtual
machine (QEMU: -chardev socket,id=ID,path=PATH -serial chardev:ID); "htmodemsim: PATH -> unix
socket" is printed once it listens. One connection at a time carries the line; when it
closes, the modem keeps its state and waits for the next.

The modem echoes every command and answers with "\r\n" line ends. Running, it answers
AT, ATI3, ATY14, ATGBOOT5 (enters the boot loader: "Boot>"), ATGM ("OK") and any other AT
command with OK. Its boot loader answers "Boot>" to AT, ATI3 and ATGBOOT5, its model text
to ATI0, "Starting Modem Code", "Corrupt" or "Missing" to ATGM by the state of the modem
code, "Prog HEX" to AT{A} and "ERROR" to anything else, and sends no prompt of its own
after an answer; after "Prog HEX" it takes Intel HEX text record by record, checking each
checksum, and gives its verdict: "Program was successful" after a good end-of-file record,
"No RX data timeout" when the text stops early or a record is bad (the code is then corrupt).

Options take their value as "--opt value" or "--opt=value".
  --link PATH           where to link the pseudo-terminal
  --socket PATH         listen on a Unix socket at PATH instead (one of the two is required)
  --ati3 TEXT           identification answered to ATI3
                        (default "Halvern Tarrow Strato 56K Voice")
  --country NNN         country code answered to ATY14 (default 016)
  --ati0 TEXT           the boot loader's model answer to ATI0 (default "STB-2.10 STM-4.07")
  --state STATE         running (default), boot (in the boot loader, code intact),
                        corrupt or missing (in the boot loader, code corrupt or missing)
  --silent CMD          no echo and no answer to CMD (as sent, without the carriage return;
                        repeatable); --silent HEX takes the upload but gives no verdict
  --error CMD           answer "ERROR" to CMD, and nothing else (repeatable); --error HEX
                        takes the upload and answers "ERROR" in place of the verdict, the
                        code is then corrupt
  --noise-on CMD        a burst of stray characters before the echo, before the answer and
                        after it, for CMD only (repeatable); --noise-on HEX around the verdict
  --drop-on CMD         the line goes dead when CMD arrives, before any echo (repeatable);
                        --drop-on HEX after the first record of the upload
  --corrupt-on CMD       the boot loader answers the start command CMD (ATGM) with "Corrupt"
                        whatever the state of the modem code, and keeps the modem, as a
                        loader whose check of the code fails (repeatable)
                        The five fault options take CMD#N for the N-th receipt of CMD only
                        (counted from the start, case folded), HEX#N for the N-th upload.
  --verdict V           ok (default: judged by the text), rx-timeout (always
                        "No RX data timeout"), none (no verdict)
  --drop-after BYTES    the line goes dead after BYTES bytes of the HEX upload
  --stall-on CMD        the modem stops reading the line after its answer to CMD, as one
                        that holds CTS low (CMD#N for the N-th receipt only; repeatable)
  --stall-for MS        a stall that --stall-on began ends after MS milliseconds and reading
                        goes on where it stopped (1 to 3600000; default: it lasts for good)
  --stall-after BYTES   the modem stops reading the line for good once BYTES bytes of the
                        HEX upload have arrived
  --unplug              a dropped line takes its device with it: the link is removed, as
                        a pulled USB adapter's device node goes (pseudo-terminal only)
  --replug-after MS     after an unplug the modem, in the state it was left in, comes back
                        on a fresh pseudo-terminal MS milliseconds later (1 to 3600000)
  --replug-link PATH    where it comes back (default: the --link path)
  --noise               stray characters before every echo and answer
  --self-start          after "Program was successful" the boot loader starts the modem code
                        by itself, so ATGM reaches the running modem and gets "OK"
  --boot-code-first     the first upload is the boot code: the modem code stays corrupt or
                        missing until a later upload programs it
  --rate BYTES_PER_SEC  read no faster than a line of that rate carries, so the writer is held
                        back as hardware flow control would (above 0, up to 1e9;
                        default: unpaced)
  --rx-idle MS          pause in the HEX text that ends the upload (1 to 3600000,
                        default 800)
  --transcript FILE     the dialogue, written as it goes (FILE is created or emptied at the
                        start; its folder must exist): one line per command received (">>"),
                        text sent ("<<") and event of the line ("--"), each after the
                        milliseconds since start; control characters as \r, \n, \t, \\ and
                        \xHH; the HEX upload as one line ">> [HEX upload: N bytes, M records]"
                        (bytes up to the end-of-file record, with ", record K bad", ", no end
                        record" or ", no text" when the upload failed)
  --save-upload FILE    the HEX text exactly as received (created or emptied at the start)
  --replay CAPTURE      be the modem a capture of the flash utility's line shows: answer each
                        command as the capture shows, after the delay it shows; take an upload
                        at the capture's pace and judge it by the length and digest the
                        capture keeps; stop reading where the utility's output was thrown away
                        unsent; drop the line where the capture shows it failed (with --link
                        the device goes and comes back where the capture shows the line
                        opened again). When the utility sends something the capture does not
                        have next, standard error says so once, with both sides and the step,
                        and the modem goes on as the simulator would, in the state, with the
                        identification, country and models the capture shows (--state,
                        --ati3, --country and --ati0 for what it does not show). The fault
                        options cannot go with it. A capture that cannot be read ends the
                        simulator with status 1 and the reason.
  -h, --help            show this help and exit
      --version         show the version and exit

Exit status: 0 stopped by a signal, 1 failure, 2 wrong command line.
)";
}

// With "ATGM#2" in the set, receipt 2 of ATGM builds the same text and matches, while receipt 1
// does not; a plain "ATGM" matches at each receipt. The number is compared as text, so "ATGM#02"
// does not name receipt 2.
bool NamesReceipt(const std::set<std::string>& faults, const std::string& command, int receipt) {
  return faults.contains(command) || faults.contains(command + '#' + std::to_string(receipt));
}

// The result holds options only when everything passed. Help and version return early with neither
// options nor an error, so a caller must look at those two flags before it treats missing options
// as a failure.
TParseResult ParseSimOptions(const std::vector<std::string>& args) {
  TParseResult result;
  TSimOptions options;
  // Hands back a copy of the result with the message set and options still empty, which is how
  // main recognises a wrong command line.
  auto fail = [&result](std::string message) {
    result.error = std::move(message);
    return result;
  };
  // getopt_long wants the program's name first and writable entries it may reorder.
  std::vector<std::string> storage{"htmodemsim"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only after storage is complete: growing the vector later could move its
  // strings and leave argv pointing at freed memory.
  for (std::string& a : storage) argv.push_back(a.data());
  // The C convention wants a null after the last argument; argc, taken from storage, does not
  // count it.
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  optind = 0;  // a full restart of getopt_long's scan, also when called again
  // Keeps getopt_long from printing its own messages, since the caller reports the text in
  // result.error.
  opterr = 0;
  std::map<int, int> seen;
  // Codes of the options that appeared, whatever their values. The --replay check below needs
  // this, because a value equal to the default leaves no trace in the options.
  std::set<int> given;
  for (;;) {
    // The leading colon in ":h" makes a missing value come back as ':' rather than '?', so that it
    // gets a message of its own.
    const int c = ::getopt_long(argc, argv.data(), ":h", LongOptions, nullptr);
    if (c == -1) break;
    if (c == '?') {
      const std::string given = AsGiven(argv[std::size_t(optind - 1)]);
      // For a long option a nonzero optopt means the name was recognised but came with a value it
      // does not take, as in "--noise=5". For an unknown or ambiguous name getopt_long leaves it
      // at 0.
      if (given.starts_with("--") && optopt != 0) return fail(NameOf(optopt) + " takes no value");
      if (given.starts_with("--")) {
        // getopt_long accepts any unique beginning of a name, so what arrives here fits no entry
        // or several. Listing the entries tells the two apart: "--stall" finds --stall-on,
        // --stall-after and --stall-for and is ambiguous, while "--foo" finds none and is unknown.
        std::string candidates;
        for (const option& o : LongOptions) {
          if (o.name && std::string(o.name).starts_with(given.substr(2)))
            candidates += (candidates.empty() ? "" : ", ") + std::string("--") + o.name;
        }
        if (candidates.empty()) return fail("unknown option '" + given + "'");
        return fail("option '" + given + "' is ambiguous: " + candidates);
      }
      return fail(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
    }
    if (c == ':') return fail(AsGiven(argv[std::size_t(optind - 1)]) + " needs a value");
    // The count goes up only for options that may not repeat, because the test of Repeatable comes
    // first and cuts the rest short.
    if (!Repeatable(c) && ++seen[c] > 1) return fail(NameOf(c) + " is given more than once");
    given.insert(c);

    // optarg is null for an option without a value. "--link=" gives an empty string instead, which
    // the cases below refuse where a name or path is needed.
    const std::string value = optarg ? optarg : "";
    const std::string name = NameOf(c);
    // Builds messages such as "--state: 'off' is not one of running, boot, corrupt, missing".
    const auto bad = [&](const std::string& what) {
      return fail(name + ": '" + value + "' is not " + what);
    };
    switch (c) {
      // Help and version end the parse on the spot: what follows them is not examined and no
      // --link or --socket is required, but an error found earlier has already been returned.
      case OptHelp:
        result.help = true;
        return result;
      case OptVersion:
        result.version = true;
        return result;
      case OptNoise:
        options.noise = true;
        break;
      case OptSelfStart:
        options.selfStart = true;
        break;
      case OptBootCodeFirst:
        options.bootCodeFirst = true;
        break;
      case OptLink:
        // An empty path has to be refused here, since the checks after the loop read an empty link
        // as an option that was not given.
        if (value.empty()) return fail("--link names no path");
        options.link = value;
        break;
      case OptSocket:
        if (value.empty()) return fail("--socket names no path");
        options.socket = value;
        break;
      case OptAti3:
        options.ati3 = value;
        break;
      case OptCountry:
        options.country = value;
        break;
      case OptAti0:
        options.ati0 = value;
        break;
      case OptState:
        if (value == "running") {
          options.state = TSimState::Running;
        } else if (value == "boot") {
          options.state = TSimState::Boot;
        } else if (value == "corrupt") {
          options.state = TSimState::Corrupt;
        } else if (value == "missing") {
          options.state = TSimState::Missing;
        } else {
          return bad("one of running, boot, corrupt, missing");
        }
        break;
      case OptSilent:
      case OptError:
      case OptNoiseOn:
      case OptDropOn:
      case OptCorruptOn: {
        if (value.empty()) return fail(name + " names no command");
        // A reference, so the insert below lands in the options themselves and not in a copy.
        auto& set = c == OptSilent    ? options.silent
                    : c == OptError   ? options.error
                    : c == OptNoiseOn ? options.noiseOn
                    : c == OptDropOn  ? options.dropOn
                                      : options.corruptOn;
        // A "#N" ending stays part of the stored text and is not checked here; it takes effect
        // only when NamesReceipt builds the same text.
        set.insert(Upper(value));
        break;
      }
      case OptVerdict:
        if (value == "ok") {
          options.verdict = TSimVerdict::Ok;
        } else if (value == "rx-timeout") {
          options.verdict = TSimVerdict::RxTimeout;
        } else if (value == "none") {
          options.verdict = TSimVerdict::None;
        } else {
          return bad("one of ok, rx-timeout, none");
        }
        break;
      case OptDropAfter: {
        std::uint64_t bytes = 0;
        // Zero is accepted here, unlike for --stall-after.
        if (!ParseNumber(value, bytes)) return bad("a number of bytes");
        options.dropAfter = bytes;
        break;
      }
      case OptStallOn:
        if (value.empty()) return fail(name + " names no command");
        options.stallOn.insert(Upper(value));
        break;
      case OptStallAfter: {
        std::uint64_t bytes = 0;
        if (!ParseNumber(value, bytes) || bytes == 0) return bad("a number of bytes above 0");
        options.stallAfter = bytes;
        break;
      }
      case OptStallFor: {
        int ms = 0;
        // The range is tested only after a successful parse. "0" and "3600001" fail the range, and
        // "99999999999" already fails in ParseNumber because it does not fit an int.
        if (!ParseNumber(value, ms) || ms < 1 || ms > MaxRxIdleMs)
          return bad("a number of milliseconds from 1 to 3600000");
        options.stallFor = std::chrono::milliseconds(ms);
        break;
      }
      case OptUnplug:
        options.unplug = true;
        break;
      case OptReplugAfter: {
        int ms = 0;
        if (!ParseNumber(value, ms) || ms < 1 || ms > MaxRxIdleMs)
          return bad("a number of milliseconds from 1 to 3600000");
        options.replugAfter = std::chrono::milliseconds(ms);
        break;
      }
      case OptReplugLink:
        if (value.empty()) return fail("--replug-link names no path");
        options.replugLink = value;
        break;
      case OptRate: {
        double rate = 0;
        // from_chars also reads "inf" and "nan" as doubles, and nan would pass both comparisons,
        // so finiteness is tested by itself. Zero must stay out because the pacing in main divides
        // by the rate.
        if (!ParseNumber(value, rate) || !std::isfinite(rate) || rate <= 0 || rate > MaxRate)
          return bad("a number of bytes per second above 0 and up to 1e9");
        options.rate = rate;
        break;
      }
      case OptRxIdle: {
        int ms = 0;
        if (!ParseNumber(value, ms) || ms < 1 || ms > MaxRxIdleMs)
          return bad("a number of milliseconds from 1 to 3600000");
        options.rxIdle = std::chrono::milliseconds(ms);
        break;
      }
      case OptTranscript:
        if (value.empty()) return fail("--transcript names no file");
        options.transcript = value;
        break;
      case OptSaveUpload:
        if (value.empty()) return fail("--save-upload names no file");
        options.saveUpload = value;
        break;
      case OptReplay:
        if (value.empty()) return fail("--replay names no file");
        options.replay = value;
        break;
      default:
        return fail("unknown option '" + AsGiven(argv[std::size_t(optind - 1)]) + "'");
    }
  }
  if (optind < argc) return fail("unexpected argument '" + storage[std::size_t(optind)] + "'");
  // Combinations are judged only now because options may come in any order: in "--unplug --link
  // PATH" the link is not yet known when --unplug is read.
  if (options.link.empty() && options.socket.empty())
    return fail("--link PATH or --socket PATH is required");
  if (!options.link.empty() && !options.socket.empty())
    return fail("--link and --socket exclude each other");
  // Only a pseudo-terminal has a device that can vanish and return; main brings the modem back on
  // a new TPtyLink, never on a socket.
  if ((options.unplug || options.replugAfter || !options.replugLink.empty()) &&
      options.link.empty())
    return fail("--unplug, --replug-after and --replug-link need --link");
  if ((options.replugAfter || !options.replugLink.empty()) && !options.unplug)
    return fail("--replug-after and --replug-link need --unplug");
  if (!options.replay.empty()) {
    // The capture shows every fault the modem had; the options may only say what it does not.
    for (const int fault :
         {OptSilent, OptError, OptNoiseOn, OptDropOn, OptCorruptOn, OptVerdict, OptDropAfter,
          OptStallOn, OptStallAfter, OptStallFor, OptUnplug, OptReplugAfter, OptReplugLink,
          OptNoise, OptSelfStart, OptBootCodeFirst}) {
      // Asking what was given, not what the options hold, also catches "--verdict ok", which
      // equals the default. With several such options the message names the first in the list
      // above, not the first on the command line. A new fault option must be added to that list to
      // be refused.
      if (given.contains(fault)) return fail(NameOf(fault) + " cannot go with --replay");
    }
  }
  // Silence for the upload means no verdict, and setting it after the loop lets it win over
  // --verdict in either order. Only the plain name counts: "HEX#2" leaves the verdict alone, as
  // the other uploads still get theirs.
  if (options.silent.contains(HexUploadName)) options.verdict = TSimVerdict::None;
  result.options = std::move(options);
  return result;
}
