#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

#include "capture/CaptureReader.h"

// The dialogue of one run: each thing the utility sent (a command, an upload, or a failure of
// the line) with what the modem answered until the next. Readers compare runs by it and learn
// from it what modem a capture shows.
struct TExchange {
  enum class TKind { Command, Upload, Failure };
  TKind kind = TKind::Command;
  QByteArray sent;  // a command's bytes (empty for what arrived before anything was sent)
  // An upload: the image, the bytes handed over (-1 when the capture ends first) and their digest.
  QString image;
  qint64 bytes = -1;
  QByteArray sha256;
  qint64 sentAt = 0;               // its first byte (an upload: its beginning; a failure: its time)
  qint64 sentEnd = 0;              // its last byte (an upload: its end)
  QByteArray answer;               // every byte received until the next exchange
  std::optional<qint64> answerAt;  // the first of them
  qint64 lastAt = 0;               // the last record of the exchange
  int step = -1;                   // the step the utility was in when it sent it
  QString stepName;

  // The same thing sent: the same command, or an upload of the same bytes.
  bool SameSent(const TExchange& other) const {
    return kind == other.kind && sent == other.sent && image == other.image &&
           bytes == other.bytes && sha256 == other.sha256;
  }
};

std::vector<TExchange> Exchanges(const TCapture& capture);
