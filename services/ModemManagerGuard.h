#pragma once

#include <QString>
#include <functional>
#include <map>

#include "sequencer/PortGuard.h"

// Keeps ModemManager off the modems the utility probes and flashes. ModemManager opens every AT
// modem that appears and sends it its own commands, which can land in the middle of a probe or
// an upload. Where it runs on the system bus and manages a modem on a port the utility is
// about to use, the guard asks it to leave that device alone (InhibitDevice) until the port is
// let go, at the end of the run or when the guard goes; the bus also ends the request when the
// utility ends. Without ModemManager nothing is asked and nothing waits: the guard first looks
// whether the service's name has an owner.
class TModemManagerGuard : public TPortGuard {
 public:
  using TDeviceFor = std::function<QString(int comNumber)>;

  // `deviceFor` empty: the device COMn opens.
  explicit TModemManagerGuard(TDeviceFor deviceFor = {});
  ~TModemManagerGuard() override;
  TModemManagerGuard(const TModemManagerGuard&) = delete;
  TModemManagerGuard& operator=(const TModemManagerGuard&) = delete;

  void Claim(int port) override;
  void Release(int port) override;
  void ReleaseAll() override;

 private:
  // The device uid of the modem that ModemManager manages on `device`; empty when it manages
  // none there.
  QString ManagedDevice(int port, const QString& device) const;
  bool Inhibit(const QString& uid, bool inhibit, QString& why) const;

  TDeviceFor m_deviceFor;
  // The ports claimed, each with the uid of the device ModemManager leaves alone for it. One
  // modem may be reached through several ports.
  std::map<int, QString> m_claimed;
};
