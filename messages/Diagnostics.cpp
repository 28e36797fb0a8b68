#include "messages/Diagnostics.h"

#include <QByteArray>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

TDiagnosticSink& Sink() {
  static TDiagnosticSink sink;
  return sink;
}

}  // namespace

QString SystemReason(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

QString OneLine(const QString& text) {
  const auto breaks = [](char16_t c) {
    return (c < 0x20 && c != u'\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
  };
  if (std::none_of(text.begin(), text.end(), [&](QChar c) { return breaks(c.unicode()); }))
    return text;
  QString shown;
  shown.reserve(text.size() + 8);
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (!breaks(u)) {
      shown += c;
    } else if (u == u'\n') {
      shown += QLatin1String("\\n");
    } else if (u == u'\r') {
      shown += QLatin1String("\\r");
    } else if (u < 0x100) {
      shown += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
    } else {
      shown += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
    }
  }
  return shown;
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
