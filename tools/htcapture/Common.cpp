/*
 * Helpers for the htcapture commands: they parse arguments, load captures, and put times and sent
 * data into words. ParseCommand and Load report a problem on standard error themselves and return
 * nothing, so a caller only has to choose its exit status. Print writes results to standard
 * output, apart from those messages.
 */
#include <cstdio>

#include "Htcapture.h"

QString Seconds(qint64 microseconds) {
  // Rounds to the nearest millisecond, halves away from zero, because the division truncates: 1500
  // gives 2 and -1500 gives -2.
  const qint64 ms = (microseconds + (microseconds < 0 ? -500 : 500)) / 1000;
  const qint64 whole = ms / 1000;
  const qint64 part = ms % 1000;
  // The sign is written separately since the whole part can be 0: -500000 becomes "-0.500". It
  // comes from the rounded value, so -400 prints "0.000".
  return QStringLiteral("%1%2.%3").arg(
      ms < 0 ? QStringLiteral("-") : QString(), QString::number(qAbs(whole)),
      QString::number(qAbs(part)).rightJustified(3, QLatin1Char('0')));
}

QString ShortDigest(const QByteArray& sha256) {
  return QString::fromLatin1(sha256.left(8));
}

void Print(const QString& line) {
  std::fprintf(stdout, "%s\n", qUtf8Printable(line));
}

int Usage(const QString& command, const QString& text) {
  std::fprintf(stderr, "htcapture %s: %s\nTry 'htcapture %s --help' for more information.\n",
               qUtf8Printable(command), qUtf8Printable(text), qUtf8Printable(command));
  return ExitUsage;
}

std::optional<TCommandLine> ParseCommand(const QString& command, const QStringList& arguments,
                                         bool withTolerance) {
  TCommandLine line;
  bool options = true;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    // A lone "-" counts as a file, as does everything after "--".
    if (!options || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
      line.files << argument;
      continue;
    }
    if (argument == QLatin1String("--")) {
      options = false;
      continue;
    }
    const QString name = argument.section(QLatin1Char('='), 0, 0);
    const bool joined = argument.contains(QLatin1Char('='));
    if (name == QLatin1String("--help") || name == QLatin1String("-h") ||
        name == QLatin1String("--json")) {
      if (joined) {
        Usage(command, name + QStringLiteral(" takes no value"));
        return std::nullopt;
      }
      (name == QLatin1String("--json") ? line.json : line.help) = true;
      continue;
    }
    if (withTolerance && name == QLatin1String("--tolerance")) {
      if (line.tolerance) {
        Usage(command, QStringLiteral("--tolerance is given more than once"));
        return std::nullopt;
      }
      if (joined) {
        // Keeps all text after the first '='. An empty value still counts as given and is left for
        // the caller to judge.
        line.tolerance = argument.section(QLatin1Char('='), 1);
      } else if (i + 1 < arguments.size()) {
        // Takes the next argument whatever it looks like, even one that starts with '-', and steps
        // over it.
        line.tolerance = arguments[++i];
      } else {
        Usage(command, QStringLiteral("--tolerance needs a value"));
        return std::nullopt;
      }
      continue;
    }
    Usage(command, QStringLiteral("unknown option '%1'").arg(name));
    return std::nullopt;
  }
  return line;
}

std::optional<TCapture> Load(const QString& command, const QString& path) {
  TCaptureRead read = ReadCaptureFile(path);
  if (!read.capture) {
    std::fprintf(stderr, "htcapture %s: %s\n", qUtf8Printable(command),
                 qUtf8Printable(VisibleText(read.error)));
  }
  // Moved explicitly because a member of a local object would otherwise be copied.
  return std::move(read.capture);
}

QString SentText(const TExchange& exchange) {
  switch (exchange.kind) {
    case TExchange::TKind::Command:
      return exchange.sent.isEmpty() ? QStringLiteral("(nothing sent)")
                                     : VisibleBytes(exchange.sent);
    case TExchange::TKind::Upload:
      // A negative size marks an upload whose end was not captured, so there is no size or digest
      // to show.
      if (exchange.bytes < 0)
        return QStringLiteral("[upload of the %1 image, not ended]")
            .arg(VisibleText(exchange.image));
      // Passing all values to one arg() call keeps a '%' followed by a digit in the image name
      // from being taken for a placeholder.
      return QStringLiteral("[upload of the %1 image: %2 bytes, sha256 %3]")
          .arg(VisibleText(exchange.image), QString::number(exchange.bytes),
               ShortDigest(exchange.sha256));
    case TExchange::TKind::Failure:
      return QStringLiteral("[the line failed]");
  }
  return {};
}
