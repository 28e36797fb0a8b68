#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "payload/Release.h"
#include "payload/Trailer.h"
#include "payload/Wave.h"

// A flash utility's release as `htpack info` lists it and `htpack extract` takes it apart:
// the trailer's fields, where each piece lies in the file, and the checks the utility makes
// of each.

enum class TFindingKind { Ok, Failed, Note };

struct TFinding {
  TFindingKind Kind = TFindingKind::Ok;
  QString Text;
};

// One piece of the program file: "program", "sound", "boot image", "main image", "trailer".
struct TPart {
  QString Name;
  std::int64_t Offset = 0;
  std::int64_t Size = 0;
};

struct TInspection {
  std::int64_t FileSize = 0;
  // Set when the trailer could be read at all; without it nothing else is known.
  std::optional<TTrailerFields> Fields;
  TTrailerBuffer Trailer{};
  // The pieces, in the order of the file; empty when the trailer's lengths do not fit it.
  std::vector<TPart> Parts;
  std::optional<TImageCheck> Boot;
  std::optional<TImageCheck> Main;
  std::optional<TWaveFormat> Sound;
  std::vector<TFinding> Findings;
  bool Ok = false;

  const TPart* Part(const QString& name) const;
  const std::optional<TImageCheck>& Image(TReleaseImage image) const {
    return image == TReleaseImage::Boot ? Boot : Main;
  }
};

// Checks the program file at `path`, whose bytes are `file`. Returns the failure that stopped
// the reading (the file is shorter than a trailer, the trailer cannot be read) in `fatal`.
TInspection InspectRelease(const QString& path, const QByteArray& file, QString* fatal);

// The 64 hexadecimal digits of a SHA-256.
QString Sha256Text(const QByteArray& digest);
// A trailer's text as Unicode.
QString TrailerText(const QByteArray& text);
