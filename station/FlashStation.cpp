#include "station/FlashStation.h"

#include <chrono>

#include "messages/FlashSteps.h"
#include "payload/WorkFiles.h"
#include "sequencer/SequencerHost.h"

namespace {

constexpr auto TimerInterval = std::chrono::milliseconds(200);

}  // namespace

TFlashStation::TFlashStation(TSequencerHost& host)
    : Protocol(Link),
      Sequencer(host, Link, Upload),
      Upload(Link, Protocol, host, Sequencer.DebugMode),
      m_host(host) {
  Sequencer.Records = &Records;
  Sequencer.PortGuard = &Guard;
  // Each step starts the timer as its last action and the next step is due a whole interval
  // later: a coarse timer would let it come up to a twentieth early.
  Timer.setTimerType(Qt::PreciseTimer);
  Timer.setInterval(TimerInterval);
  // A line that fails while a flash runs (a pulled adapter) is part of what the flash did.
  connect(&Link, &SerialLink::LineError, this,
          [this](const QString& reason) { Sequencer.NoteLineFailure(reason); });
}

TFlashStation::~TFlashStation() = default;

void TFlashStation::RouteEvents(THandlerRunner run) {
  connect(&Protocol, &TAsciiProtocol::ProtocolStatus, this, [this, run](std::uint16_t options) {
    run([&] { Upload.ApdProtocol1ProtocolStatus(options); });
  });
  connect(&Protocol, &TAsciiProtocol::ProtocolFinish, this, [this, run](std::int32_t code) {
    run([&] { Upload.ApdProtocol1ProtocolFinish(code); });
  });
  connect(&Protocol, &TAsciiProtocol::ProtocolError, this,
          [this, run](std::int32_t code) { run([&] { Upload.ApdProtocol1ProtocolError(code); }); });
  connect(&Link, &SerialLink::TriggerAvail, this, [this, run](std::uint16_t count) {
    run([&] { Upload.ApdComPort1TriggerAvail(count); });
  });
  connect(&Link, &SerialLink::TriggerData, this, [this, run](std::uint16_t handle) {
    run([&] { Upload.ApdComPort1TriggerData(handle); });
  });
}

void TFlashStation::StartDetection() {
  Sequencer.FlashStep = StepStartup;
  m_host.StartTimer();
}

void TFlashStation::BeginFlash() {
  Sequencer.FlashStep = StepBeginFlash;
  m_host.StartTimer();
}

void TFlashStation::Stop() {
  Link.Stop();
  Timer.stop();
}

void TFlashStation::CleanUpAfterStop() {
  Link.SetOpen(false);
  RemoveWorkFiles();
}
