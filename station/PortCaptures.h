#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>

#include "capture/CaptureFormat.h"
#include "modem/LineAddress.h"
#include "services/LineCaptures.h"

class TLineCapture;

// The captures of one station's run: one for each port whose line it opens, made at the first
// opening (its header names the utility, the release and its images as far as they are
// known then, and the line) and finished when the station ends. What the station does is
// noted in the capture of the line in use (the one open now, or opened last): the steps while
// the line is open (and the step in hand when a line opens), the log rows, the uploads and
// the outcome of each flash. A capture never holds the run up: a file that cannot be made or
// written is said once on standard error, and the flash goes on without it.
class TPortCaptures {
 public:
  // What the header says of the release when a capture begins: its identification, language
  // and images.
  using TReleaseFacts = std::function<void(TCaptureHeader& header)>;

  TPortCaptures(TCaptureSite site, TReleaseFacts release);
  // Each capture ends whole (what its writer could not keep is said on standard error).
  ~TPortCaptures();
  TPortCaptures(const TPortCaptures&) = delete;
  TPortCaptures& operator=(const TPortCaptures&) = delete;

  // The capture `line` opens into, made now when it is the line's first opening; it is the one
  // in use from now on. Null when its file could not be made.
  TLineCapture* Opening(const TLineAddress& line);
  // The station runs step `step`; `lineOpen`: the line in use is open.
  void NoteStep(int step, bool lineOpen);
  void NoteLogRow(const QString& text);
  // An upload of image `image` ("boot", "main") from the HEX work file `hexWorkFile`, held to
  // the digest `checkedSha256` (hexadecimal; empty when none) when it was expanded, begins on
  // the line in use; it ends by itself once the line took the file whole, else at EndUpload.
  void BeginUpload(const QString& image, const QString& hexWorkFile,
                   const QByteArray& checkedSha256);
  void EndUpload();
  // A flash on `line` ended with this outcome: the capture of its line ends with the last.
  void NoteOutcome(const TLineAddress& line, const QJsonObject& outcome);

 private:
  struct TKept {
    QString path;
    std::unique_ptr<TLineCapture> capture;
  };
  static QString Key(const TLineAddress& line);
  void SayOnce(const QString& line);

  TCaptureSite m_site;
  TReleaseFacts m_release;
  std::map<QString, TKept> m_captures;
  TLineCapture* m_inUse = nullptr;
  int m_step = -1;
  bool m_failureSaid = false;
};
