#pragma once

#include <QList>
#include <QStringList>

#include "payload/PayloadHost.h"

// Records what the payload operations do to the window.
class TFakePayloadHost : public TPayloadHost {
 public:
  void LogEvent(const QString& text) override { Log << text; }
  void SetFlashStep(std::uint16_t step) override { Steps << step; }
  void SetModelHeading(const QString& caption) override { Heading = caption; }

  QStringList Log;
  QList<std::uint16_t> Steps;
  QString Heading = QStringLiteral("Modem Type Installed");
};
