#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "Commands.h"
#include "capture/CaptureDialogue.h"
#include "capture/CaptureReader.h"

// A gap between two records longer than this is marked in the timeline.
inline constexpr qint64 MarkedGapUs = 1'000'000;
// How far a pause may move before diff says the runs part.
inline constexpr qint64 DefaultToleranceMs = 300;

// Seconds from microseconds, to the millisecond: "12.345".
QString Seconds(qint64 microseconds);
// The first 8 digits of a digest, as the utility names its images' digests.
QString ShortDigest(const QByteArray& sha256);

// How a person reads what an exchange sent: "ATGM\r", "[upload: 519353 bytes, sha256 ...]".
QString SentText(const TExchange& exchange);

int Show(const QStringList& arguments);
int Diff(const QStringList& arguments);

// The command line of one command: its flags, an option with a value, and the files it names.
struct TCommandLine {
  bool help = false;
  bool json = false;
  std::optional<QString> tolerance;
  QStringList files;
};
// Parses a command's arguments (`withTolerance`: diff's option is known); on a wrong command
// line says so with the hint and returns nothing.
std::optional<TCommandLine> ParseCommand(const QString& command, const QStringList& arguments,
                                         bool withTolerance);
// "htcapture COMMAND: text" on standard error, then the hint for the command's help.
int Usage(const QString& command, const QString& text);
// Reads a capture; on failure says why ("htcapture COMMAND: FILE ...") and returns nothing.
std::optional<TCapture> Load(const QString& command, const QString& path);
void Print(const QString& line);
