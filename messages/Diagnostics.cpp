/*
 * Sends each diagnostic as one line to standard error first, then to the process-wide sink if one
 * is set.
 */
#include "messages/Diagnostics.h"

#include <QByteArray>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

TDiagnosticSink& Sink() {
  // Built on first use, so even a call during static initialization finds a constructed, empty
  // sink.
  static TDiagnosticSink sink;
  return sink;
}

}  // namespace

QString SystemReason(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

void Diagnose(const QString& given) {
  const QString line = OneLine(given);
  QByteArray text = line.toUtf8();
  text.append('\n');
  std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
  std::fflush(stderr);
  if (Sink()) Sink()(line);
}

void SetDiagnosticSink(TDiagnosticSink sink) {
  Sink() = std::move(sink);
}
