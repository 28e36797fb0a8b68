#pragma once

#include <QList>
#include <QStringList>

#include "payload/PayloadHost.h"

// Records what the payload operations show, and (filled in by the test) what each returned.
class TFakePayloadHost : public TPayloadHost {
 public:
  void LogEvent(const QString& text) override { Log << text; }
  void SetModelHeading(const QString& caption) override { Heading = caption; }

  QStringList Log;
  // Whether each extraction or expansion passed, in order.
  QList<bool> Passed;
  QString Heading = QStringLiteral("Modem Type Installed");
};
