#include "SimOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

template <typename T>
bool ParseNumber(const std::string& text, T& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::string SimUsage() {
  return R"(Usage: htmodemsim --link PATH [options]
       htmodemsim --socket PATH [options]

A modem with its boot loader on a pseudo-terminal. The terminal is linked at PATH (a stale
link there is replaced) and "htmodemsim: PATH -> DEVICE" is printed once it is in place; point
HTFLASH_COMn at PATH to use it. Runs until SIGTERM or SIGINT, then removes the link.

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

Options:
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
                        The four fault options take CMD#N for the N-th receipt of CMD only
                        (counted from the start, case folded), HEX#N for the N-th upload.
  --verdict V           ok (default: judged by the text), rx-timeout (always
                        "No RX data timeout"), none (no verdict)
  --drop-after BYTES    the line goes dead after BYTES bytes of the HEX upload
  --noise               stray characters before every echo and answer
  --self-start          after "Program was successful" the boot loader starts the modem code
                        by itself, so ATGM reaches the running modem and gets "OK"
  --rate BYTES_PER_SEC  read no faster than a line of that rate carries, so the writer is held
                        back as hardware flow control would (default: unpaced)
  --rx-idle MS          pause in the HEX text that ends the upload (default 800)
  --transcript FILE     one line per command received (">>"), text sent ("<<") and event of
                        the line ("--"), each after the milliseconds since start; control
                        characters as \r, \n, \t, \\ and \xHH; the HEX upload as one line
                        ">> [HEX upload: N bytes, M records]" (bytes up to the end-of-file
                        record, with ", record K bad", ", no end record" or ", no text" when
                        the upload failed)
  --save-upload FILE    the HEX text exactly as received
  --help                this text
)";
}

bool NamesReceipt(const std::set<std::string>& faults, const std::string& command, int receipt) {
  return faults.contains(command) || faults.contains(command + '#' + std::to_string(receipt));
}

TParseResult ParseSimOptions(const std::vector<std::string>& args) {
  TParseResult result;
  TSimOptions options;
  auto fail = [&result](std::string message) {
    result.error = std::move(message);
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") {
      result.help = true;
      return result;
    }
    if (name == "--noise") {
      options.noise = true;
      continue;
    }
    if (name == "--self-start") {
      options.selfStart = true;
      continue;
    }
    if (i + 1 >= args.size()) return fail(name + " needs a value");
    const std::string& value = args[++i];
    if (name == "--link") {
      options.link = value;
    } else if (name == "--socket") {
      options.socket = value;
    } else if (name == "--ati3") {
      options.ati3 = value;
    } else if (name == "--country") {
      options.country = value;
    } else if (name == "--ati0") {
      options.ati0 = value;
    } else if (name == "--state") {
      if (value == "running") {
        options.state = TSimState::Running;
      } else if (value == "boot") {
        options.state = TSimState::Boot;
      } else if (value == "corrupt") {
        options.state = TSimState::Corrupt;
      } else if (value == "missing") {
        options.state = TSimState::Missing;
      } else {
        return fail("--state takes running, boot, corrupt or missing");
      }
    } else if (name == "--silent") {
      options.silent.insert(Upper(value));
    } else if (name == "--error") {
      options.error.insert(Upper(value));
    } else if (name == "--noise-on") {
      options.noiseOn.insert(Upper(value));
    } else if (name == "--drop-on") {
      options.dropOn.insert(Upper(value));
    } else if (name == "--verdict") {
      if (value == "ok") {
        options.verdict = TSimVerdict::Ok;
      } else if (value == "rx-timeout") {
        options.verdict = TSimVerdict::RxTimeout;
      } else if (value == "none") {
        options.verdict = TSimVerdict::None;
      } else {
        return fail("--verdict takes ok, rx-timeout or none");
      }
    } else if (name == "--drop-after") {
      std::uint64_t bytes = 0;
      if (!ParseNumber(value, bytes)) return fail("--drop-after takes a number of bytes");
      options.dropAfter = bytes;
    } else if (name == "--rate") {
      double rate = 0;
      if (!ParseNumber(value, rate) || rate <= 0) return fail("--rate takes bytes per second");
      options.rate = rate;
    } else if (name == "--rx-idle") {
      int ms = 0;
      if (!ParseNumber(value, ms) || ms <= 0) return fail("--rx-idle takes milliseconds");
      options.rxIdle = std::chrono::milliseconds(ms);
    } else if (name == "--transcript") {
      options.transcript = value;
    } else if (name == "--save-upload") {
      options.saveUpload = value;
    } else {
      return fail("unknown option " + name);
    }
  }
  if (options.link.empty() == options.socket.empty()) {
    return fail("one of --link PATH and --socket PATH is required");
  }
  if (options.silent.contains(HexUploadName)) options.verdict = TSimVerdict::None;
  result.options = std::move(options);
  return result;
}
