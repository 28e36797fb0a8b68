/*
 * Sends launcher progress signals and notifications over one session bus connection, opened at the
 * first send. Senders get the connection from Bus(), which returns null once m_leftOut is set, and
 * replies pass through Answered(), which decides whether the bus is given up for good.
 * KeepOffAHungSessionBus() stands apart: it tests the bus over a short-lived connection of its own
 * and touches no member.
 */
#include "app/DesktopProgress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "app/ErrorReport.h"
#include "messages/Diagnostics.h"

namespace {

using TOutcome = TBusConnection::TOutcome;
using TReply = TBusConnection::TReply;

constexpr TBusMethod NameHasOwner{"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner"};
constexpr TBusMethod ListActivatableNames{"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "ListActivatableNames"};
constexpr TBusMethod NotifyMethod{TDesktopProgress::NotificationsService,
                                  "/org/freedesktop/Notifications",
                                  TDesktopProgress::NotificationsService, "Notify"};
// Where the notification service is asked to keep the notification up: its own choice.
constexpr std::int32_t ServersTimeout = -1;

// The launcher entry names the application by its desktop entry.
constexpr char ApplicationUri[] = "application://" HT_APP_ID ".desktop";

QString LeftOutLine(const QString& address, const QString& why) {
  return QStringLiteral(
             "htflash: the session bus (%1) could not be used (%2); in this run the "
             "desktop shows no progress of a flash and no notification")
      .arg(address, why);
}

// Whether the bus's list of the services it can start names the notification service.
bool Startable(sd_bus_message* names) {
  if (sd_bus_message_enter_container(names, 'a', "s") <= 0) return false;
  const char* name = nullptr;
  // The read gives 0 at the end of the array and a negative value on an error; both end the search
  // as not found. The name points into the message and is not freed here.
  while (sd_bus_message_read(names, "s", &name) > 0) {
    if (std::strcmp(name, TDesktopProgress::NotificationsService) == 0) return true;
  }
  return false;
}

// Lets the unique_ptr drop the test connection on every way out of the function.
struct TBusClose {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};

}  // namespace

TDesktopProgress::TDesktopProgress() = default;
TDesktopProgress::~TDesktopProgress() = default;

QString TDesktopProgress::KeepOffAHungSessionBus() {
  // No event loop runs yet: the socket itself is waited for.
  sd_bus* opened = nullptr;
  // Opening only begins the connection; the greeting is carried on by sd_bus_process() below. If
  // even that fails there is no bus that could hang, so the environment is left alone.
  if (sd_bus_open_user(&opened) < 0) return {};
  const std::unique_ptr<sd_bus, TBusClose> bus(opened);
  const char* address = "";
  sd_bus_get_address(bus.get(), &address);
  const QString said = QString::fromUtf8(address);
  // One deadline covers the whole greeting, so a bus that answers piece by piece cannot stretch
  // it.
  const auto deadline = std::chrono::steady_clock::now() + BusAnswerBound;
  TReply failed;
  for (;;) {
    if (sd_bus_is_ready(bus.get()) > 0) return {};
    const int processed = sd_bus_process(bus.get(), nullptr);
    if (processed < 0) {
      failed = {
          TOutcome::BadPeer,
          {},
          QStringLiteral("the bus did not accept the program (%1)").arg(SystemReason(-processed))};
      break;
    }
    // A positive result means that something was handled and more may be ready, so waiting starts
    // only once nothing is left to process.
    if (processed > 0) continue;
    // Rounded up so that 0.4 microseconds left still counts as 1; zero or less is reached only
    // when the deadline has come.
    const auto left =
        std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failed.Outcome = TOutcome::TimeUp;
      break;
    }
    // The result is not needed: after an early wake or a failed wait the loop checks the
    // connection and the deadline again.
    sd_bus_wait(bus.get(), std::uint64_t(left.count()));
  }
  // An empty address is no bus, at once, for every user of it in this process.
  qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray());
  return LeftOutLine(said, TBusConnection::Failure(failed, BusAnswerBound)) +
         QStringLiteral(", and screen readers cannot read the window");
}

TBusConnection* TDesktopProgress::Bus() {
  if (m_leftOut) return nullptr;
  if (!m_bus) {
    m_bus = std::make_unique<TBusConnection>(TBusConnection::TBus::Session);
    m_bus->Start(BusAnswerBound, [this](TReply reply) { Answered(reply); });
  }
  // Tested a second time because Answered() may have set the flag while Start() was running.
  return m_leftOut ? nullptr : m_bus.get();
}

bool TDesktopProgress::Answered(const TReply& reply) {
  switch (reply.Outcome) {
    case TOutcome::Reply:
      return true;
    case TOutcome::NoBus:
      // No session bus: nothing to show the flash on, nothing to say.
      m_leftOut = true;
      return false;
    // These two cost only the request at hand: m_leftOut stays false and later sends still use the
    // bus.
    case TOutcome::Error:
    case TOutcome::Stopping:
      return false;
    default:
      LeaveOut(TBusConnection::Failure(reply, BusAnswerBound));
      return false;
  }
}

// Several requests can be under way when the bus fails; the flag lets only the first failure print
// its line. The connection is closed but m_bus is kept, so the object is not destroyed inside its
// own callback.
void TDesktopProgress::LeaveOut(const QString& why) {
  if (m_leftOut) return;
  m_leftOut = true;
  Diagnose(LeftOutLine(m_bus->Address(), why));
  m_bus->Close();
}

void TDesktopProgress::SendLauncherUpdate(double progress, bool visible) {
  TBusConnection* bus = Bus();
  if (bus == nullptr) return;
  // After the address comes the number of dictionary entries, 2, then a key, a type and a value
  // for each. A D-Bus boolean is passed as an int, hence the cast.
  bus->Send(bus->NewSignal(LauncherPath, LauncherInterface, "Update", "sa{sv}", ApplicationUri, 2,
                           "progress", "d", progress, "progress-visible", "b", int(visible)));
}

void TDesktopProgress::ShowProgress(double fraction) {
  const double clamped = std::clamp(fraction, 0.0, 1.0);
  // Rounded down, so 0.999 shows as 99 and 100 appears only at the full fraction. After 0.426, a
  // call with 0.429 is also 42 and sends nothing.
  const int percent = static_cast<int>(std::floor(clamped * 100));
  if (percent == m_shownPercent) return;
  m_shownPercent = percent;
  SendLauncherUpdate(clamped, true);
}

void TDesktopProgress::ClearProgress() {
  // Nothing is shown at -1, a value ShowProgress() cannot produce, so a clear without earlier
  // progress does not even open the bus.
  if (m_shownPercent < 0) return;
  m_shownPercent = -1;
  SendLauncherUpdate(0.0, false);
}

// Runs as a chain of callbacks: is the service running, if not can it be started, then send. The
// texts are captured by value because the replies arrive after this call has returned.
void TDesktopProgress::Notify(const QString& summary, const QString& body) {
  TBusConnection* bus = Bus();
  if (bus == nullptr) return;
  // Only where a notification service runs, or the bus can start one.
  bus->CallAsync(bus->NewCall(NameHasOwner, "s", NotificationsService), BusAnswerBound,
                 [this, summary, body](TReply running) {
                   if (!Answered(running)) return;
                   int owned = 0;
                   if (sd_bus_message_read(running.Message.get(), "b", &owned) > 0 && owned != 0)
                     return SendNotification(summary, body);
                   // Fetched anew, since the bus may have been left out since the first request.
                   TBusConnection* bus = Bus();
                   if (bus == nullptr) return;
                   bus->CallAsync(bus->NewCall(ListActivatableNames), BusAnswerBound,
                                  [this, summary, body](TReply startable) {
                                    if (Answered(startable) && Startable(startable.Message.get()))
                                      SendNotification(summary, body);
                                  });
                 });
}

void TDesktopProgress::SendNotification(const QString& summary, const QString& body) {
  TBusConnection* bus = Bus();
  if (bus == nullptr) return;
  // Application name, no notification to replace, icon, summary, body, no actions, hints, and
  // the server's own time-out. The answer (the notification's number) is of no use here.
  bus->Send(bus->NewCall(NotifyMethod, "susssasa{sv}i", ApplicationTitle, 0u, HT_APP_ID,
                         summary.toUtf8().constData(), body.toUtf8().constData(), 0, 1,
                         "desktop-entry", "s", HT_APP_ID, ServersTimeout));
}
