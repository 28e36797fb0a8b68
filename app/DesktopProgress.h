#pragma once

#include <QString>
#include <memory>

#include "services/BusConnection.h"

// A flash shown where the desktop shows work in progress: the progress on the application's
// taskbar or dock entry, through the launcher entry signal that the docks and task managers of
// several desktops read; and a notification when a flash ends. Nothing is sent without a
// session bus, and no notification without a notification service on it. The bus is reached
// only once there is something to show, and nothing here ever waits for it: a session bus that
// does not greet the program or answer it within its bound leaves the desktop out of this run,
// said in one line.
class TDesktopProgress {
 public:
  static constexpr char LauncherInterface[] = "com.canonical.Unity.LauncherEntry";
  static constexpr char LauncherPath[] = "/com/halverntarrow/htflash/LauncherEntry";
  static constexpr char NotificationsService[] = "org.freedesktop.Notifications";

  TDesktopProgress();
  ~TDesktopProgress();
  TDesktopProgress(const TDesktopProgress&) = delete;
  TDesktopProgress& operator=(const TDesktopProgress&) = delete;

  // Before the application is made: Qt's own users of the session bus (the screen readers'
  // bridge) wait for a bus that takes the connection and never answers without end. Where the
  // session bus does not greet the program within its bound, it is hidden from the whole run;
  // the line that says so is returned, empty when the bus answered or there is none.
  static QString KeepOffAHungSessionBus();

  // The whole flash's progress, 0 to 1, on the entry; sent as it moves by a whole percent.
  void ShowProgress(double fraction);
  // The entry without progress again.
  void ClearProgress();
  // A notification from the application, where a notification service runs.
  void Notify(const QString& summary, const QString& body);

 private:
  // The session bus, connecting; null once it is left out.
  TBusConnection* Bus();
  // Whether `reply` came; a bus that failed to answer leaves the desktop out.
  bool Answered(const TBusConnection::TReply& reply);
  void LeaveOut(const QString& why);
  void SendLauncherUpdate(double progress, bool visible);
  void SendNotification(const QString& summary, const QString& body);

  std::unique_ptr<TBusConnection> m_bus;
  bool m_leftOut = false;
  int m_shownPercent = -1;
};
