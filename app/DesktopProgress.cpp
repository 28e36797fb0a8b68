#include "app/DesktopProgress.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QVariantMap>
#include <algorithm>
#include <cmath>

#include "app/ErrorReport.h"

namespace {

// The launcher entry names the application by its desktop entry.
QString ApplicationUri() {
  return QStringLiteral("application://%1.desktop").arg(QLatin1String(HT_APP_ID));
}

}  // namespace

TDesktopProgress::TDesktopProgress(std::optional<QDBusConnection> bus) : m_bus(std::move(bus)) {}

QDBusConnection& TDesktopProgress::Bus() {
  if (!m_bus) m_bus = QDBusConnection::sessionBus();
  return *m_bus;
}

void TDesktopProgress::SendLauncherUpdate(double progress, bool visible) {
  if (!Bus().isConnected()) return;
  QDBusMessage update = QDBusMessage::createSignal(
      QLatin1String(LauncherPath), QLatin1String(LauncherInterface), QStringLiteral("Update"));
  QVariantMap properties;
  properties.insert(QStringLiteral("progress"), progress);
  properties.insert(QStringLiteral("progress-visible"), visible);
  update << ApplicationUri() << properties;
  Bus().send(update);
}

void TDesktopProgress::ShowProgress(double fraction) {
  const double clamped = std::clamp(fraction, 0.0, 1.0);
  const int percent = static_cast<int>(std::floor(clamped * 100));
  if (percent == m_shownPercent) return;
  m_shownPercent = percent;
  SendLauncherUpdate(clamped, true);
}

void TDesktopProgress::ClearProgress() {
  if (m_shownPercent < 0) return;
  m_shownPercent = -1;
  SendLauncherUpdate(0.0, false);
}

void TDesktopProgress::Notify(const QString& summary, const QString& body) {
  if (!Bus().isConnected()) return;
  const QString service = QLatin1String(NotificationsService);
  QDBusConnectionInterface* names = Bus().interface();
  if (names == nullptr) return;
  const QDBusReply<bool> running = names->isServiceRegistered(service);
  const QDBusReply<QStringList> startable = names->activatableServiceNames();
  if (!(running.isValid() && running.value()) &&
      !(startable.isValid() && startable.value().contains(service))) {
    return;
  }
  QDBusMessage notify = QDBusMessage::createMethodCall(
      service, QStringLiteral("/org/freedesktop/Notifications"), service, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QLatin1String(HT_APP_ID));
  // Application name, no notification to replace, icon, summary, body, no actions, hints, and
  // the server's own time-out.
  notify << QString::fromLatin1(ApplicationTitle) << 0u << QLatin1String(HT_APP_ID) << summary
         << body << QStringList() << hints << -1;
  // The answer (the notification's number) is of no use here; the window does not wait.
  Bus().call(notify, QDBus::NoBlock);
}
