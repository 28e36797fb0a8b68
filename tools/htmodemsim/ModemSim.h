#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "SimOptions.h"

// The modem and its boot loader: takes what the line brings, answers into an output buffer and
// keeps the transcript. Knows nothing of the terminal; the caller moves the bytes.
class TModemSim {
 public:
  using Clock = std::chrono::steady_clock;

  TModemSim(const TSimOptions& options, Clock::time_point start);

  // Takes bytes up to the end or up to the one that begins a stall; returns how many it took.
  std::size_t Receive(std::string_view bytes, Clock::time_point now);
  // The modem reads nothing now (--stall-on, --stall-after); a stall that has run its time
  // ends here. StallEnd: when the running stall ends, if it ends.
  bool Stalled(Clock::time_point now);
  std::optional<Clock::time_point> StallEnd() const;
  // Runs what is due at `now` (the end of a stalled upload).
  void OnTime(Clock::time_point now);
  // Text waits on the line at `now`, not yet read only because this process has not read it
  // (its own pace, or a machine too busy to run it for a while): the upload has no pause here,
  // as a line that brings text has none.
  void NoteWaitingText(Clock::time_point now);
  std::optional<Clock::time_point> NextDeadline() const;

  // What is to be sent to the client; taken by the caller.
  std::string TakeOutput();
  // The upload has reached --drop-after or --drop-on, or a command named by --drop-on
  // arrived: the caller ends the line.
  bool WantsDrop() const { return m_wantsDrop; }
  void NoteDropped(Clock::time_point now);
  // The line is back after an unplug (--replug-after), at `where`.
  void NotePlugged(const std::string& where, Clock::time_point now);

 private:
  enum class TMode { Running, Boot, Hex, AfterHex };
  enum class TCode { Intact, Corrupt, Missing };

  void Command(const std::string& line, Clock::time_point now);
  void Respond(const std::string& line, const std::string& command, int receipt,
               Clock::time_point now);
  std::string Answer(const std::string& command, int receipt);
  void Send(const std::string& text, Clock::time_point now);
  void Note(std::string_view direction, std::string_view text, Clock::time_point now);

  // The modem stops reading, for `length` or for good.
  void Stall(std::optional<std::chrono::milliseconds> length, Clock::time_point now);
  void StartHex(Clock::time_point now);
  void HexByte(char c, Clock::time_point now);
  void EndHex(bool good, const std::string& why, Clock::time_point now);

  TSimOptions m_options;
  Clock::time_point m_start;
  TMode m_mode;
  TMode m_modeAfterText = TMode::Boot;  // once the line end behind the HEX text has passed
  TCode m_code;
  std::string m_line;
  std::string m_output;
  std::ofstream m_transcript;
  std::ofstream m_upload;
  std::size_t m_noiseIndex = 0;
  bool m_wantsDrop = false;
  bool m_stalled = false;
  std::optional<Clock::time_point> m_stallEnd;
  std::string m_dropCommand;  // the command the line dropped on; empty for one in the upload
  // How often each command (case folded) has arrived, and how many uploads have begun: the
  // fault options may name one receipt.
  std::map<std::string, int> m_received;
  int m_uploads = 0;

  // The upload in hand.
  std::uint64_t m_hexBytes = 0;
  int m_hexRecords = 0;
  std::string m_record;  // hex digits of the record being read
  bool m_inRecord = false;
  int m_badRecord = 0;  // number of the first bad record, 0 while all are good
  Clock::time_point m_hexStart;
  std::optional<Clock::time_point> m_lastHexByte;
};
