#include "capture/CaptureDialogue.h"

#include <algorithm>

std::vector<TExchange> Exchanges(const TCapture& capture) {
  std::vector<TExchange> exchanges;
  int step = -1;
  QString stepName;
  bool inUpload = false;
  const auto begin = [&](TExchange::TKind kind, qint64 time) -> TExchange& {
    TExchange exchange;
    exchange.kind = kind;
    exchange.sentAt = exchange.sentEnd = exchange.lastAt = time;
    exchange.step = step;
    exchange.stepName = stepName;
    exchanges.push_back(std::move(exchange));
    return exchanges.back();
  };
  for (const TCaptureRecord& r : capture.records) {
    switch (r.kind) {
      case TCaptureKind::Step:
        step = r.step;
        stepName = r.text;
        break;
      case TCaptureKind::Tx: {
        // Within an upload, the bytes that left the image are summed up by its end.
        if (inUpload) break;
        // The utility hands each command over whole, its carriage return last: a command that
        // follows one whose answer was not read yet is still an exchange of its own.
        TExchange* current = exchanges.empty() ? nullptr : &exchanges.back();
        if (!current || current->kind != TExchange::TKind::Command || !current->answer.isEmpty() ||
            current->sent.isEmpty() || current->sent.endsWith('\r')) {
          current = &begin(TExchange::TKind::Command, r.time);
        }
        current->sent += r.data;
        current->sentEnd = current->lastAt = r.time;
        break;
      }
      case TCaptureKind::Rx: {
        // What arrives before anything was sent is an exchange that sent nothing.
        TExchange& current =
            exchanges.empty() ? begin(TExchange::TKind::Command, r.time) : exchanges.back();
        current.answer += r.data;
        if (!current.answerAt) current.answerAt = r.time;
        current.lastAt = r.time;
        break;
      }
      case TCaptureKind::Upload:
        begin(TExchange::TKind::Upload, r.time).image = r.image;
        inUpload = true;
        break;
      case TCaptureKind::UploadEnd:
        if (!exchanges.empty() && exchanges.back().kind == TExchange::TKind::Upload) {
          TExchange& upload = exchanges.back();
          upload.bytes = r.count;
          upload.sha256 = r.sha256;
          upload.sentEnd = upload.lastAt = std::max(upload.lastAt, r.time);
        }
        inUpload = false;
        break;
      case TCaptureKind::Fail:
        begin(TExchange::TKind::Failure, r.time);
        inUpload = false;
        break;
      default:
        break;
    }
  }
  return exchanges;
}
