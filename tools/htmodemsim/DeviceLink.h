#pragma once

#include <string>

#include "SimLine.h"

// A serial device of this machine that is the modem's end of a line: the device side of a USB
// gadget (/dev/ttyGS0, whose host sees a USB modem), or a terminal whose far end is driven
// elsewhere. It is set raw at every open. When the device hangs up (the gadget was unbound
// from its controller, as a USB modem's cable pulled), the modem keeps its state and opens
// the device again until it is back.
class TDeviceLink final : public TSimLine {
 public:
  // Throws std::runtime_error with the reason when the device cannot be opened now.
  explicit TDeviceLink(std::string path);
  ~TDeviceLink() override;
  TDeviceLink(const TDeviceLink&) = delete;
  TDeviceLink& operator=(const TDeviceLink&) = delete;

  std::string Announcement() const override { return m_path + " -> serial device"; }
  int DataFd() const override { return m_fd; }
  void PeerGone() override;
  std::optional<Clock::time_point> RetryAt() const override { return m_retryAt; }
  void Retry(Clock::time_point now) override;
  // The device is let go and not opened again.
  void Drop() override;

 private:
  // The descriptor, raw and non-blocking; -1 with errno set when it cannot be opened.
  int OpenRaw() const;

  std::string m_path;
  int m_fd = -1;
  std::optional<Clock::time_point> m_retryAt;
};
