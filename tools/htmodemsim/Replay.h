#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ModemSim.h"
#include "SimFiles.h"
#include "SimModem.h"
#include "SimOptions.h"
#include "capture/CaptureReader.h"

// The modem a capture of the utility's line shows, played again. It waits for what the utility
// sent next in the capture and answers as the modem did, after the delay the capture shows; it
// takes an upload at the capture's pace and judges it by the length and digest the capture
// keeps; it drops the line where the capture shows the line failed, and stops reading where
// output was thrown away unsent, as a modem that held the line. Times count from the last thing
// the utility sent (an upload: from its first byte).
//
// When the utility sends something the capture does not have next, the replay says so once on
// standard error (both sides and the step) and hands the line to the simulated modem, which
// stood by all along with every byte the replay took, in the state the capture shows.
class TReplaySim final : public TSimModem {
 public:
  TReplaySim(const TCapture& capture, const TSimOptions& options, TSimFiles& files,
             Clock::time_point start);
  ~TReplaySim() override;

  std::size_t Receive(std::string_view bytes, Clock::time_point now) override;
  bool Stalled(Clock::time_point now) override;
  std::optional<Clock::time_point> StallEnd() const override;
  void OnTime(Clock::time_point now) override;
  std::optional<Clock::time_point> NextDeadline() const override;
  void NoteWaitingText(Clock::time_point now) override;
  std::string TakeOutput() override;
  bool WantsDrop() const override { return m_wantsDrop; }
  bool Unplugs() const override { return m_unplugs; }
  std::optional<std::chrono::milliseconds> ReplugAfter() const override { return m_replugAfter; }
  void NoteDropped(Clock::time_point now) override;
  void NotePlugged(const std::string& where, Clock::time_point now) override;

  bool Parted() const { return m_parted; }

 private:
  struct TEvent;

  void Advance(Clock::time_point now);
  bool Expect(const TEvent& event, Clock::time_point now);
  bool Upload(const TEvent& event, Clock::time_point now);
  void Next();
  Clock::time_point Due(qint64 captureTime) const;
  // Bytes of an upload in hand the pace lets in by `now`; SIZE_MAX outside one.
  std::size_t PaceRoom(Clock::time_point now) const;
  // Bytes the modem took: the stand-by modem hears them, the transcript shows them.
  void Take(std::string_view bytes, Clock::time_point now);
  void Part(const std::string& what, Clock::time_point now);

  const TSimOptions m_options;
  TSimFiles& m_files;
  Clock::time_point m_start;
  std::vector<TEvent> m_events;
  std::size_t m_next = 0;
  // Times count from here: a time of the capture and the moment it stands for now.
  qint64 m_anchorCapture = 0;
  Clock::time_point m_anchor;

  std::string m_incoming;       // received and not yet judged
  std::size_t m_matched = 0;    // of the event in hand: bytes matched, or taken of an upload
  std::size_t m_skippable = 0;  // bytes a discard may have left on the line
  std::string m_line;           // a command arriving, for the transcript
  std::string m_output;
  // The upload in hand.
  std::optional<Clock::time_point> m_uploadStart;
  Clock::time_point m_lastUploadByte;
  QCryptographicHash m_uploadHash{QCryptographicHash::Sha256};

  bool m_stalled = false;  // reading stopped where the capture threw output away
  bool m_wantsDrop = false;
  bool m_unplugs = false;
  std::optional<std::chrono::milliseconds> m_replugAfter;
  bool m_parted = false;
  std::unique_ptr<TModemSim> m_standBy;
};

// The simulated modem the capture shows: its state at the start, and its identification,
// country and models where the capture's answers name them; `options` for the rest.
TSimOptions ModemOfCapture(const TCapture& capture, const TSimOptions& options);
