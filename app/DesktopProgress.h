#pragma once

#include <QDBusConnection>
#include <QString>
#include <optional>

// A flash shown where the desktop shows work in progress: the progress on the application's
// taskbar or dock entry, through the launcher entry signal that the docks and task managers of
// several desktops read; and a notification when a flash ends. Nothing is sent without a
// session bus, and no notification without a notification service on it. The bus is reached
// only once there is something to show.
class TDesktopProgress {
 public:
  static constexpr char LauncherInterface[] = "com.canonical.Unity.LauncherEntry";
  static constexpr char LauncherPath[] = "/com/halverntarrow/htflash/LauncherEntry";
  static constexpr char NotificationsService[] = "org.freedesktop.Notifications";

  // On the given bus; without one, on the session bus.
  explicit TDesktopProgress(std::optional<QDBusConnection> bus = std::nullopt);

  // The whole flash's progress, 0 to 1, on the entry; sent as it moves by a whole percent.
  void ShowProgress(double fraction);
  // The entry without progress again.
  void ClearProgress();
  // A notification from the application, where a notification service runs.
  void Notify(const QString& summary, const QString& body);

 private:
  QDBusConnection& Bus();
  void SendLauncherUpdate(double progress, bool visible);

  std::optional<QDBusConnection> m_bus;
  int m_shownPercent = -1;
};
