#include "Cli.h"

#include <cstdio>

void Print(const QString& line) {
  // Texts read from a release or a stream reach the terminal: none of their control characters
  // may act on it.
  QString visible = line;
  for (QChar& c : visible) {
    if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F)) c = QLatin1Char('?');
  }
  std::fprintf(stdout, "%s\n", qUtf8Printable(visible));
}

int TCommand::Fail(const QString& text) const {
  std::fprintf(stderr, "htpack %s: %s\n", qUtf8Printable(m_name), qUtf8Printable(text));
  return ExitFailed;
}

int TCommand::Usage(const QString& text) const {
  Fail(text);
  std::fprintf(stderr, "Try 'htpack %s --help' for more information.\n", qUtf8Printable(m_name));
  return ExitUsage;
}

namespace {

// Qt's parser names an unknown option without its dashes; the user's own spelling is clearer.
QString AsGiven(const QString& name, const QStringList& arguments) {
  for (const QString& argument : arguments) {
    if (argument == QLatin1String("--")) break;
    QString bare = argument.section(QLatin1Char('='), 0, 0);
    while (bare.startsWith(QLatin1Char('-'))) bare.remove(0, 1);
    if (argument.startsWith(QLatin1Char('-')) && bare == name)
      return argument.section(QLatin1Char('='), 0, 0);
  }
  return QStringLiteral("--") + name;
}

}  // namespace

std::optional<int> TCommand::Parse(QCommandLineParser& parser, const QStringList& arguments,
                                   const QList<QCommandLineOption>& options,
                                   const char* usage) const {
  // Single-dash words are long options, as Qt programs take them ("-out FILE").
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
  parser.addOptions(options);
  parser.addOption(help);
  // Qt's parser skips the first entry, the program's name.
  if (!parser.parse(QStringList{QStringLiteral("htpack")} + arguments)) {
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty())
      return Usage(QStringLiteral("unknown option '%1'").arg(AsGiven(unknown.first(), arguments)));
    QString text = parser.errorText();
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    if (!text.isEmpty()) text[0] = text[0].toLower();
    return Usage(text);
  }
  if (parser.isSet(help)) {
    std::fputs(usage, stdout);
    return ExitOk;
  }
  for (const QCommandLineOption& option : options) {
    if (!option.valueName().isEmpty() && parser.values(option).size() > 1)
      return Usage(QStringLiteral("--%1 is given more than once").arg(option.names().first()));
  }
  return std::nullopt;
}
