#include "messages/Diagnostics.h"

#include <QByteArray>
#include <cstdio>
#include <utility>

namespace {

TDiagnosticSink& Sink() {
  static TDiagnosticSink sink;
  return sink;
}

}  // namespace

void Diagnose(const QString& line) {
  QByteArray text = line.toUtf8();
  text.append('\n');
  std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
  std::fflush(stderr);
  if (Sink()) Sink()(line);
}

void SetDiagnosticSink(TDiagnosticSink sink) {
  Sink() = std::move(sink);
}
