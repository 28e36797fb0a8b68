#pragma once

// A desktop of a test's own: a virtual X server, a private session bus, and a private folder
// with drive C: and the session's runtime directory. The utility and the desktop's tools run on
// it with the environment it gives.
//
//   TVirtualDesktop m_desktop;                      // a member of the test
//   QVERIFY2(m_desktop.Start(), qPrintable(m_desktop.ErrorText()));   // in initTestCase
//   program.setProcessEnvironment(m_desktop.UtilityEnvironment(sim.LinkPath()));

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include "HelperProcess.h"

class TVirtualDesktop {
 public:
  TVirtualDesktop() = default;
  TVirtualDesktop(const TVirtualDesktop&) = delete;
  TVirtualDesktop& operator=(const TVirtualDesktop&) = delete;
  ~TVirtualDesktop() { Stop(); }

  bool Start() {
    if (!m_work.isValid()) return Failed(QStringLiteral("no private folder"));
    QDir work(m_work.path());
    for (const char* dir : {"c", "runtime"}) {
      // Drive C: and a runtime directory must be the user's alone.
      if (!work.mkdir(QLatin1String(dir)) ||
          !QFile::setPermissions(work.filePath(QLatin1String(dir)), QFileDevice::ReadOwner |
                                                                        QFileDevice::WriteOwner |
                                                                        QFileDevice::ExeOwner))
        return Failed(QStringLiteral("cannot make %1 in the private folder").arg(dir));
    }
    const QString number =
        StartHelper(m_xserver, QStringLiteral("Xvfb"),
                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                     QStringLiteral("0"), QStringLiteral("1024x768x24"),
                     QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (number.isEmpty()) return Failed(QStringLiteral("Xvfb did not start"));
    m_display = QLatin1Char(':') + number;
    m_busAddress = StartHelper(m_bus, QStringLiteral("dbus-daemon"),
                               {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                QStringLiteral("--print-address=1")});
    if (m_busAddress.isEmpty()) return Failed(QStringLiteral("dbus-daemon did not start"));
    return true;
  }

  // In the reverse order of their start.
  void Stop() {
    ::Stop(m_bus);
    ::Stop(m_xserver);
  }

  const QString& ErrorText() const { return m_error; }
  const QString& Display() const { return m_display; }
  const QString& BusAddress() const { return m_busAddress; }
  QString FilePath(const QString& name) const { return QDir(m_work.path()).filePath(name); }

  // What a program shown on this desktop gets: its display, its session bus, its runtime
  // directory, the X platform, and none of the user's own settings for Qt's theme or the
  // accessibility switches.
  QProcessEnvironment Environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), FilePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
    environment.remove(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"));
    environment.remove(QStringLiteral("NO_AT_BRIDGE"));
    return environment;
  }

  // The utility's on this desktop: drive C: in the private folder, COM1 the device `com1`
  // when one is given, and no device on every other COM port.
  QProcessEnvironment UtilityEnvironment(const QString& com1 = {}) const {
    QProcessEnvironment environment = Environment();
    environment.insert(QStringLiteral("HTFLASH_DRIVE_C"), FilePath(QStringLiteral("c")));
    for (int port = 1; port <= 4; ++port) {
      environment.insert(QStringLiteral("HTFLASH_COM%1").arg(port),
                         FilePath(QStringLiteral("no-port-%1").arg(port)));
    }
    if (!com1.isEmpty()) environment.insert(QStringLiteral("HTFLASH_COM1"), com1);
    return environment;
  }

 private:
  bool Failed(const QString& what) {
    m_error = what;
    return false;
  }

  QTemporaryDir m_work;
  QProcess m_xserver;
  QProcess m_bus;
  QString m_display;
  QString m_busAddress;
  QString m_error;
};
