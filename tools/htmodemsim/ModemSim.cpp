/*
 * Plays the modem's end of a serial line as a state machine fed with bytes and with the time.
 * Receive splits the input into command lines or, during an upload, into HEX records; Command,
 * Respond and Answer turn a line into a change of mode and a text, which gathers in m_output until
 * TakeOutput. Nothing here waits or reads a clock: the caller passes the time in, and stalls and
 * idle uploads end only through Stalled and OnTime. A drop is just a request in m_wantsDrop until
 * NoteDropped settles the state. Faults are chosen by counting receipts of each command and
 * uploads.
 */
#include "ModemSim.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace {

constexpr std::string_view LineEnd = "\r\n";
constexpr std::string_view BootPrompt = "Boot>";

// Stray characters of a noisy line: punctuation, control bytes and the openings of answers,
// never a whole answer.
constexpr std::array<std::string_view, 8> NoiseFragments = {"~",    "#%\x01", "Bo",  "O",
                                                            "\x7f", "Prog",   "St&", "0"};
// All the fragments in a row: the noise that --noise-on puts around one answer.
constexpr std::string_view NoiseBurst =
    "~#%\x01"
    "BoO\x7f"
    "ProgSt&0";

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

TModemSim::TModemSim(const TSimOptions& options, TSimFiles& files, Clock::time_point start)
    : m_options(options), m_files(files) {
  switch (options.state) {
    case TSimState::Running:
      m_mode = TMode::Running;
      m_code = TCode::Intact;
      break;
    case TSimState::Boot:
      m_mode = TMode::Boot;
      m_code = TCode::Intact;
      break;
    case TSimState::Corrupt:
      m_mode = TMode::Boot;
      m_code = TCode::Corrupt;
      break;
    case TSimState::Missing:
      m_mode = TMode::Boot;
      m_code = TCode::Missing;
      break;
  }
  m_hexStart = start;
}

void TModemSim::Note(std::string_view direction, std::string_view text, Clock::time_point now) {
  if (!m_quiet) m_files.Note(direction, text, now);
}

void TModemSim::Send(const std::string& text, Clock::time_point now) {
  if (text.empty()) return;
  m_output += text;
  Note("<<", text, now);
}

std::string TModemSim::TakeOutput() {
  return std::exchange(m_output, {});
}

// Returns how many bytes were consumed, which is fewer than given when a stall or a drop comes in
// between. With a stall on AT, "AT\rATI3\r" returns 3. The mode is looked at again for each byte,
// since one call can carry a command, an upload and the next command.
std::size_t TModemSim::Receive(std::string_view bytes, Clock::time_point now) {
  std::size_t taken = 0;
  for (const char c : bytes) {
    if (m_stalled) break;
    ++taken;
    if (m_mode == TMode::Hex) {
      HexByte(c, now);
      if (m_wantsDrop) break;
      continue;
    }
    if (m_mode == TMode::AfterHex) {
      // The line end behind the end-of-file record still belongs to the uploaded text.
      if (c == '\r' || c == '\n') {
        if (!m_quiet) m_files.SaveUpload(std::string_view(&c, 1));
        continue;
      }
      // The first character that is no line end closes the wait and goes on below as the start of
      // a command in the new mode.
      m_mode = m_modeAfterText;
    }
    if (c == '\n') continue;
    if (c != '\r') {
      m_line += c;
      continue;
    }
    const std::string line = std::exchange(m_line, {});
    if (!line.empty()) Command(line, now);
    if (m_wantsDrop) break;
  }
  return taken;
}

void TModemSim::Stall(std::optional<std::chrono::milliseconds> length, Clock::time_point now) {
  m_stalled = true;
  if (length) {
    m_stallEnd = now + *length;
    Note("--", "reading stopped for " + std::to_string(length->count()) + " ms", now);
  } else {
    m_stallEnd.reset();
    Note("--", "reading stopped", now);
  }
}

// More than a question: it also ends a stall whose time has come, so it must be called for reading
// to resume. A stall without a length has no end and stays.
bool TModemSim::Stalled(Clock::time_point now) {
  if (m_stalled && m_stallEnd && now >= *m_stallEnd) {
    m_stalled = false;
    m_stallEnd.reset();
    Note("--", "reading resumed", now);
  }
  return m_stalled;
}

std::optional<TModemSim::Clock::time_point> TModemSim::StallEnd() const {
  return m_stalled ? m_stallEnd : std::nullopt;
}

void TModemSim::Command(const std::string& line, Clock::time_point now) {
  Note(">>", line + '\r', now);
  const std::string command = Upper(line);
  // Counted from 1 under the upper-case name, so "ati3" and "ATI3" share one count.
  const int receipt = ++m_received[command];
  Respond(line, command, receipt, now);
  if (NamesReceipt(m_options.stallOn, command, receipt)) Stall(m_options.stallFor, now);
}

void TModemSim::Respond(const std::string& line, const std::string& command, int receipt,
                        Clock::time_point now) {
  if (NamesReceipt(m_options.dropOn, command, receipt)) {
    m_dropCommand = command;
    m_wantsDrop = true;
    return;
  }
  // Answer also changes the mode, so a command silenced before it has no effect: a silenced ATGM
  // leaves the modem in the boot loader.
  if (NamesReceipt(m_options.silent, command, receipt)) return;
  const bool burst = NamesReceipt(m_options.noiseOn, command, receipt);
  auto noise = [&] {
    if (burst) {
      Send(std::string(NoiseBurst), now);
    } else if (m_options.noise) {
      Send(std::string(NoiseFragments[m_noiseIndex++ % NoiseFragments.size()]), now);
    }
  };
  noise();
  Send(line + '\r', now);
  const std::string answer = Answer(command, receipt);
  if (answer.empty()) return;
  noise();
  Send(answer, now);
  if (burst) Send(std::string(NoiseBurst), now);
  // Command lines are not read in Hex mode, so this can only be the upload Answer has just opened.
  // The wait for its first byte starts now.
  if (m_mode == TMode::Hex) StartHex(now);
}

// The answer to one command, and the change of state it brings.
std::string TModemSim::Answer(const std::string& command, int receipt) {
  const std::string end(LineEnd);
  const bool boot = m_mode == TMode::Boot;
  // Every answer is what the dialogue gives for the command, and no more: in particular the
  // boot loader sends no prompt behind an answer, so a prompt that a wait sees was asked for.
  if (NamesReceipt(m_options.error, command, receipt)) return end + "ERROR" + end;
  if (command.rfind("AT", 0) != 0) return {};
  if (!boot) {
    // Exact names come before the ATI prefix test below, or ATI3 would be answered with 56000.
    if (command == "ATI3") return end + m_options.ati3 + end + end + "OK" + end;
    if (command == "ATY14") return end + m_options.country + end + end + "OK" + end;
    if (command == "ATGBOOT5") {
      m_mode = TMode::Boot;
      return end + std::string(BootPrompt);
    }
    if (command == "AT{A}") return end + "ERROR" + end;
    if (command.rfind("ATI", 0) == 0) return end + "56000" + end + end + "OK" + end;
    return end + "OK" + end;
  }
  if (command == "AT" || command == "ATI3" || command == "ATGBOOT5") {
    return end + std::string(BootPrompt);
  }
  if (command == "ATI0") return end + m_options.ati0 + end;
  if (command == "ATGM") {
    if (NamesReceipt(m_options.corruptOn, command, receipt)) return end + "Corrupt" + end;
    switch (m_code) {
      case TCode::Intact:
        m_mode = TMode::Running;
        return end + "Starting Modem Code" + end;
      case TCode::Corrupt:
        return end + "Corrupt" + end;
      case TCode::Missing:
        return end + "Missing" + end;
    }
  }
  if (command == "AT{A}") {
    m_mode = TMode::Hex;
    return end + "Prog HEX" + end;
  }
  return end + "ERROR" + end;
}

void TModemSim::StartHex(Clock::time_point now) {
  ++m_uploads;
  m_hexBytes = 0;
  m_hexRecords = 0;
  m_record.clear();
  m_inRecord = false;
  m_badRecord = 0;
  m_hexStart = now;
  // Empty until the first byte, which makes NextDeadline use firstByteWait instead of rxIdle.
  m_lastHexByte.reset();
}

void TModemSim::HexByte(char c, Clock::time_point now) {
  ++m_hexBytes;
  m_lastHexByte = now;
  if (!m_quiet) m_files.SaveUpload(std::string_view(&c, 1));
  if (m_options.dropAfter && m_hexBytes >= *m_options.dropAfter) {
    m_wantsDrop = true;
    return;
  }
  if (m_options.stallAfter && m_hexBytes == *m_options.stallAfter) Stall(std::nullopt, now);
  // Those bytes still move m_lastHexByte, so a spoilt upload is ended by OnTime once the text
  // stops, not at the bad record.
  if (m_badRecord != 0) return;  // the rest of a spoilt upload is read and thrown away
  const int recordNumber = m_hexRecords + 1;
  if (!m_inRecord) {
    if (c == ':') {
      m_inRecord = true;
      m_record.clear();
    } else if (c != '\r' && c != '\n') {
      m_badRecord = recordNumber;
    }
    return;
  }
  if (HexValue(c) < 0) {
    m_badRecord = recordNumber;
    return;
  }
  m_record += c;
  if (m_record.size() < 2) return;
  // The first two digits count the data bytes, and a record has five more. "00000001FF" has no
  // data: 2 * (0 + 5) = 10 digits make it complete, its bytes add up to 0x100, whose low byte is
  // 0, and its type 01 ends the upload. Sixteen data bytes need 42 digits.
  const std::size_t dataLength =
      static_cast<std::size_t>(HexValue(m_record[0]) * 16 + HexValue(m_record[1]));
  // count, two address bytes, type, data, checksum
  if (m_record.size() < 2 * (dataLength + 5)) return;
  m_inRecord = false;
  ++m_hexRecords;
  if (NamesReceipt(m_options.dropOn, HexUploadName, m_uploads)) {
    m_wantsDrop = true;
    return;
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i < m_record.size(); i += 2) {
    sum += static_cast<unsigned>(HexValue(m_record[i]) * 16 + HexValue(m_record[i + 1]));
  }
  if ((sum & 0xFF) != 0) {
    m_badRecord = recordNumber;
    return;
  }
  const int type = HexValue(m_record[6]) * 16 + HexValue(m_record[7]);
  // Other types are only checked and counted; their addresses and data are not used.
  if (type == 1) EndHex(true, {}, now);
}

void TModemSim::EndHex(bool good, const std::string& why, Clock::time_point now) {
  std::string summary = "[HEX upload: " + std::to_string(m_hexBytes) + " bytes, " +
                        std::to_string(m_hexRecords) + " records";
  if (!why.empty()) summary += ", " + why;
  Note(">>", summary + "]", now);
  const bool refused = NamesReceipt(m_options.error, HexUploadName, m_uploads);
  // A good upload may still have its last line end to come; a bad one goes straight back to the
  // boot loader.
  m_mode = good ? TMode::AfterHex : TMode::Boot;
  const bool success = good && !refused && m_options.verdict == TSimVerdict::Ok;
  // A loader that starts the new code by itself leaves the start command to the modem's
  // command interpreter.
  m_modeAfterText = success && m_options.selfStart ? TMode::Running : TMode::Boot;
  // The boot code's upload leaves the modem code as it was.
  if (!(m_options.bootCodeFirst && m_uploads == 1)) {
    // With the verdict None, a good upload that is not refused leaves the code intact although
    // success is false, so ATGM starts it but selfStart does not.
    m_code = good && !refused && m_options.verdict != TSimVerdict::RxTimeout ? TCode::Intact
                                                                             : TCode::Corrupt;
  }
  // Mode and code are already settled, so silence hides only the answer.
  if (m_options.verdict == TSimVerdict::None ||
      NamesReceipt(m_options.silent, HexUploadName, m_uploads)) {
    return;
  }
  const std::string end(LineEnd);
  const bool burst = NamesReceipt(m_options.noiseOn, HexUploadName, m_uploads);
  if (burst) Send(std::string(NoiseBurst), now);
  if (refused) {
    Send(end + "ERROR" + end, now);
  } else {
    Send(end + (success ? "Program was successful" : "No RX data timeout") + end, now);
  }
  if (burst) Send(std::string(NoiseBurst), now);
}

std::optional<TModemSim::Clock::time_point> TModemSim::NextDeadline() const {
  if (m_mode != TMode::Hex) return std::nullopt;
  if (m_lastHexByte) return *m_lastHexByte + m_options.rxIdle;
  return m_hexStart + m_options.firstByteWait;
}

// Unread text counts as arriving, so a slow reader does not run into rxIdle. During a stall the
// time runs on and the upload can time out.
void TModemSim::NoteWaitingText(Clock::time_point now) {
  if (m_mode == TMode::Hex && !m_stalled) m_lastHexByte = now;
}

// May be called early or again: before the deadline it does nothing, and EndHex leaves Hex mode,
// so an upload times out at most once.
void TModemSim::OnTime(Clock::time_point now) {
  const auto deadline = NextDeadline();
  if (!deadline || now < *deadline) return;
  std::string why;
  if (m_badRecord != 0) {
    why = "record " + std::to_string(m_badRecord) + " bad";
  } else if (m_hexBytes == 0) {
    why = "no text";
  } else {
    why = "no end record";
  }
  EndHex(false, why, now);
}

void TModemSim::NoteDropped(Clock::time_point now) {
  if (m_dropCommand.empty()) {
    Note("--", "line dropped after " + std::to_string(m_hexBytes) + " bytes of the upload", now);
  } else {
    Note("--", "line dropped on " + m_dropCommand, now);
  }
  if (m_options.unplug) {
    Note("--", "device unplugged", now);
  }
  m_wantsDrop = false;
  // Code cut off in the middle of its upload does not run: the boot loader keeps the modem.
  if (m_mode == TMode::Hex) m_code = TCode::Corrupt;
  // Set last, as the line above needs to know whether an upload was cut off. A drop after the end
  // record was accepted leaves the code as EndHex set it.
  m_mode = TMode::Boot;
}

void TModemSim::NotePlugged(const std::string& where, Clock::time_point now) {
  Note("--", "plugged in again at " + where, now);
}
