#pragma once

// Keeps other programs of the computer (a modem manager service that probes every AT modem it
// sees) away from a port while the utility uses it. Nothing here may stop a run: a guard that
// cannot keep them away says why, and the run goes on as it would without it.
class TPortGuard {
 public:
  virtual ~TPortGuard() = default;
  // Before the first byte goes to the port of COMn; a port claimed already stays claimed.
  virtual void Claim(int port) = 0;
  // The port of COMn is not used any further in this run.
  virtual void Release(int port) = 0;
  virtual void ReleaseAll() = 0;
  // The run is ending: a request in hand returns at once. A guard whose requests end by
  // themselves on a stop has nothing to do.
  virtual void Abort() {}
};
