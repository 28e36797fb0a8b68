#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "SimFiles.h"
#include "SimModem.h"
#include "SimOptions.h"

// The modem and its boot loader: takes what the line brings, answers into an output buffer and
// notes the dialogue in the simulator's files. Knows nothing of the terminal; the caller moves
// the bytes.
class TModemSim final : public TSimModem {
 public:
  TModemSim(const TSimOptions& options, TSimFiles& files, Clock::time_point start);

  std::size_t Receive(std::string_view bytes, Clock::time_point now) override;
  // The modem reads nothing now (--stall-on, --stall-after).
  bool Stalled(Clock::time_point now) override;
  std::optional<Clock::time_point> StallEnd() const override;
  // Runs what is due at `now` (the end of a stalled upload).
  void OnTime(Clock::time_point now) override;
  // Text waits on the line at `now`, not yet read only because this process has not read it
  // (its own pace, or a machine too busy to run it for a while): the upload has no pause here,
  // as a line that brings text has none.
  void NoteWaitingText(Clock::time_point now) override;
  std::optional<Clock::time_point> NextDeadline() const override;
  std::string TakeOutput() override;
  // The upload has reached --drop-after or --drop-on, or a command named by --drop-on arrived.
  bool WantsDrop() const override { return m_wantsDrop; }
  bool Unplugs() const override { return m_options.unplug; }
  std::optional<std::chrono::milliseconds> ReplugAfter() const override {
    return m_options.replugAfter;
  }
  void NoteDropped(Clock::time_point now) override;
  void NotePlugged(const std::string& where, Clock::time_point now) override;

  // A quiet modem notes nothing in the files: it stands by behind a replay until the replay
  // hands the line over.
  void SetQuiet(bool quiet) { m_quiet = quiet; }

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
  TSimFiles& m_files;
  bool m_quiet = false;
  TMode m_mode;
  TMode m_modeAfterText = TMode::Boot;  // once the line end behind the HEX text has passed
  TCode m_code;
  std::string m_line;
  std::string m_output;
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
