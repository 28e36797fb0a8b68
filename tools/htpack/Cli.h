#pragma once

#include <QByteArray>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "Commands.h"

// Lengths and sizes of a release and its streams are signed 32-bit numbers.
inline constexpr qint64 ReleaseSizeLimit = std::numeric_limits<std::int32_t>::max();

// One subcommand's voice: errors name the program and the command, usage errors end with a
// hint to the command's --help.
class TCommand {
 public:
  explicit TCommand(QString name) : m_name(std::move(name)) {}

  // "htpack NAME: text" on standard error; returns ExitFailed.
  int Fail(const QString& text) const;
  // As Fail, then the hint; returns ExitUsage.
  int Usage(const QString& text) const;

  // Parses `arguments` (the command's own, without the program and command names) with the
  // options given and --help. Returns an exit status when the command is done: its usage
  // text was printed (0) or the command line is wrong (2). An option that takes a value may
  // be given once only.
  std::optional<int> Parse(QCommandLineParser& parser, const QStringList& arguments,
                           const QList<QCommandLineOption>& options, const char* usage) const;

 private:
  QString m_name;
};

void Print(const QString& line);

inline std::span<const std::uint8_t> Bytes(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())};
}

int Build(const QStringList& arguments);
int Info(const QStringList& arguments);
int Extract(const QStringList& arguments);
int Compress(const QStringList& arguments);
int Expand(const QStringList& arguments);
