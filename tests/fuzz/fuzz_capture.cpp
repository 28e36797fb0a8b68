// The capture reader on any bytes: it reads them or refuses them with one line, never more; a
// capture it reads, written again by the writer's encoder, reads again, and writing that gives
// the same bytes (texts that no writer could have written, such as half a surrogate pair, are
// made whole the first time).

#include <QByteArray>

#include "FuzzCheck.h"
#include "capture/CaptureReader.h"

namespace {

QByteArray Encode(const TCapture& capture) {
  QByteArray bytes = EncodeCaptureHeader(capture.header);
  for (const TCaptureRecord& r : capture.records) bytes += EncodeCaptureRecord(r);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TCaptureRead read =
      ReadCapture(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
  if (!read.capture) {
    HT_FUZZ_CHECK(!read.error.isEmpty(), "a refusal says why");
    HT_FUZZ_CHECK(!read.error.contains(QLatin1Char('\n')), "a refusal is one line");
    return 0;
  }
  HT_FUZZ_CHECK(read.error.isEmpty(), "a capture read carries no error");
  const QByteArray once = Encode(*read.capture);
  const TCaptureRead again = ReadCapture(once);
  HT_FUZZ_CHECK(again.capture.has_value(), "what the encoder writes reads again");
  HT_FUZZ_CHECK(again.capture->complete == read.capture->complete, "the end stays");
  HT_FUZZ_CHECK(again.capture->records.size() == read.capture->records.size(),
                "every record stays");
  HT_FUZZ_CHECK(Encode(*again.capture) == once, "writing what was read gives the same bytes");
  return 0;
}
