#pragma once

#include <QString>
#include <functional>

#include "messages/Diagnostics.h"
#include "modem/ModemHost.h"
#include "modem/PortChoice.h"
#include "payload/PayloadHost.h"
#include "sequencer/FlashRecords.h"

// What the sequencer's steps show and ask of the host that holds the station, besides what the
// modem and payload operations show themselves: the controls, the advice and the questions. The
// station drives; the host shows. The controls' calls do nothing unless the host has them.
class TSequencerHost : public TModemHost, public TPayloadHost {
 public:
  // Every line of the log passes here: whoever watches the log hears it first (the station's
  // capture of the line), then the host shows it (ShowLogLine).
  void LogEvent(const QString& text) final {
    if (m_logWatcher) m_logWatcher(text);
    ShowLogLine(text);
  }
  void WatchLog(std::function<void(const QString& text)> watcher) {
    m_logWatcher = std::move(watcher);
  }
  // Tells the station the program file and whether debug mode was asked for
  // (TFlashStation::TakeCommandLine), as the command line says.
  virtual void ReadCommandLine() = 0;
  // Enables "&FLASH!" iff a box is ticked and detection has ended.
  virtual void UpdateFlashButton() {}
  virtual void SetQuitEnabled(bool /*enabled*/) {}
  virtual void SetFlashEnabled(bool /*enabled*/) {}
  virtual void SetStartOverEnabled(bool /*enabled*/) {}
  virtual void SetBoxEnabled(int /*port*/, bool /*enabled*/) {}
  // The port of the box ticked for flashing.
  virtual bool BoxTicked(int port) const = 0;
  // Label9 "Flash Progress:" and Gauge1.
  virtual void SetProgressVisible(bool /*visible*/) {}
  // A line that tells the person at the window what to do next ("press the FLASH! button"):
  // the log's, where a person reads it.
  virtual void LogAdvice(const QString& text) { LogEvent(text); }
  // The ports chosen at a detection: the devices of COM1 to COM4 and what is known of them,
  // on standard error and in the support log.
  virtual void ShowPortChoice(const TPortChoice& choice) {
    for (const QString& line : ReportPortChoice(choice)) Diagnose(line);
  }
  // What a person does to try a port again that is not there ("press \"Start Over\""), for the
  // reason standard error gives.
  virtual QString RetryAdvice() const = 0;
  // A modem in its boot loader on COMn, whose country `record` vouches for: whether the person
  // (or, without one, the command line) agrees to finish it through that record. A host that
  // cannot ask does not agree.
  virtual bool FinishThroughRecord(int /*port*/, const TFlashRecord& /*record*/) { return false; }

 protected:
  // Shows one line of the log, the host's way.
  virtual void ShowLogLine(const QString& text) = 0;

 private:
  std::function<void(const QString& text)> m_logWatcher;
};
