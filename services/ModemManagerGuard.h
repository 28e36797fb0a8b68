#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "modem/LineAddress.h"
#include "sequencer/PortGuard.h"
#include "services/BusConnection.h"

// Keeps ModemManager off the modems the utility probes and flashes. ModemManager opens every AT
// modem that appears and sends it its own commands, which can land in the middle of a probe or
// an upload. Where it runs on the system bus and manages a modem on a port the utility is
// about to use, the guard asks it to leave that device alone (InhibitDevice) until the port is
// let go, at the end of the run or when the guard goes; the bus also ends the request when the
// utility ends. Without ModemManager nothing is asked and nothing waits: the guard first looks
// whether the service's name has an owner.
//
// The bus and the service are outside the program: every answer is checked for its type before
// it is read, every call is bounded (the window alive meanwhile, Abort() ending the wait), and
// once the bus or the service has failed (no answer in time, an answer of another shape, a
// refusal) nothing more is asked of it in this run.
class TModemManagerGuard : public TPortGuard {
 public:
  using TLineFor = std::function<TLineAddress(int comNumber)>;

  // How long the bus may take to take the connection and greet the program, to say whether
  // the service runs and to list its modems; and how long the service may take to agree to
  // leave a device alone or to take it back.
  static constexpr auto BusBound = BusAnswerBound;
  static constexpr auto InhibitBound = std::chrono::milliseconds(5000);

  // `lineFor` empty: the line the machine names for COMn now.
  explicit TModemManagerGuard(TLineFor lineFor = {});
  ~TModemManagerGuard() override;
  TModemManagerGuard(const TModemManagerGuard&) = delete;
  TModemManagerGuard& operator=(const TModemManagerGuard&) = delete;

  void Claim(int port) override;
  void Release(int port) override;
  void ReleaseAll() override;

  // Whether the bus or the service has failed in this run (nothing more is asked of it).
  bool GaveUp() const { return m_gaveUp; }

  // The run is ending: a wait for the bus ends at once, and nothing is waited for any more
  // (a modem let go is still told to the service, without waiting for its answer).
  void Abort() override;

 private:
  bool ServiceRuns(const TLineAddress& line);
  // The device uid of the modem that ModemManager manages on `device`; empty when it manages
  // none there (or could not say).
  QString ManagedDevice(const TLineAddress& line);
  // Says once why nothing more is asked in this run.
  void GiveUp(const QString& line);

  TLineFor m_lineFor;
  std::unique_ptr<TBusConnection> m_bus;
  bool m_gaveUp = false;
  // The ports claimed, each with the uid of the device ModemManager leaves alone for it. One
  // modem may be reached through several ports.
  std::map<int, QString> m_claimed;
};
