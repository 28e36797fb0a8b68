#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

#include "modem/ModemHost.h"
#include "modem/SerialLink.h"

// The window as the modem operations see it, reduced to a record of every call in order.
// Each entry is one short line ("log: ...", "caption 3: ...", "gauge max: 100"), so a test
// compares whole sequences and sees a wrong order at a glance.
class TRecordingHost : public TModemHost {
 public:
  explicit TRecordingHost(const SerialLink* link = nullptr) : m_link(link) {}

  QStringList Calls;
  QStringList Log;
  std::int32_t GaugeMax = 0;
  std::int64_t Gauge = 0;
  // Every progress value the gauge was given, and whether the port's output buffer was empty
  // at that moment.
  QList<std::int64_t> GaugeHistory;
  QList<bool> GaugeWhileBufferEmpty;
  std::function<void()> OnShowErrorBox;

  void LogEvent(const QString& text) override {
    Log << text;
    Calls << QStringLiteral("log: ") + text;
  }
  void SetPortCaption(int port, const QString& caption) override {
    Calls << QStringLiteral("caption %1: ").arg(port) + caption;
  }
  void TickPortBox(int port) override { Calls << QStringLiteral("tick: %1").arg(port); }
  void SetGaugeMax(std::int32_t max) override {
    GaugeMax = max;
    Calls << QStringLiteral("gauge max: %1").arg(max);
  }
  void SetGaugeProgress(std::int64_t progress) override {
    Gauge = progress;
    GaugeHistory << progress;
    GaugeWhileBufferEmpty << (m_link == nullptr || m_link->OutBuffUsed() == 0);
  }
  void EnableQuit() override { Calls << QStringLiteral("quit enabled"); }
  void PlayWarningSound() override { Calls << QStringLiteral("sound: play"); }
  void ShowErrorBox(const QString& title, const QString& text) override {
    Calls << QStringLiteral("box: ") + title + QStringLiteral(" / ") + text;
    if (OnShowErrorBox) OnShowErrorBox();
  }
  void RemoveSoundFile() override { Calls << QStringLiteral("sound: removed"); }
  void EndAfterRefusal() override { Calls << QStringLiteral("window: closed"); }

  // The calls that are not log lines.
  QStringList Effects() const {
    QStringList effects;
    for (const QString& call : Calls)
      if (!call.startsWith(QStringLiteral("log: "))) effects << call;
    return effects;
  }

  void Clear() {
    Calls.clear();
    Log.clear();
    GaugeHistory.clear();
    GaugeWhileBufferEmpty.clear();
  }

 private:
  const SerialLink* m_link;
};
