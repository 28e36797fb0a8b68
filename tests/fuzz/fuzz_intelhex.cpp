// htpack's Intel HEX check against a plain line-by-line reading of the format: every line one
// record (":", then hexadecimal digit pairs: byte count, address, type, data, checksum) ended
// by LF or CR LF, the count matching the data, the bytes summing to 0, types 00 to 05 with
// the lengths their type demands, and nothing but line ends after the end-of-file record. Both
// must agree on the verdict, the line of the first fault, and the records and data bytes read.
// Input: one control byte, then the text.
//   bit 0  bytes are mapped onto the characters of HEX text, so most lines are records
//   bit 1  each line's byte count is made to fit its digits
//   bit 2  each line's checksum is made right

#include <QByteArray>
#include <QList>
#include <cctype>
#include <optional>
#include <span>
#include <vector>

#include "FuzzCheck.h"
#include "payload/IntelHex.h"

namespace {

constexpr char HexAlphabet[] = "0123456789ABCDEF0123456789abcdef0000000000::\n\n\r\n";

struct TReference {
  bool Ok = false;
  int Records = 0;
  std::int64_t DataBytes = 0;
  int ErrorLine = 0;
};

std::optional<std::vector<std::uint8_t>> HexBytes(const QByteArray& digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (qsizetype i = 0; i < digits.size(); i += 2) {
    bool ok = false;
    const QByteArray pair = digits.mid(i, 2);
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1])))
      return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(pair.toUInt(&ok, 16)));
  }
  return bytes;
}

// True when the line is one well-formed record; its type and byte count go to `type`, `count`.
bool RecordFine(QByteArray line, int& type, int& count) {
  if (line.endsWith('\r')) line.chop(1);
  if (!line.startsWith(':')) return false;
  const auto bytes = HexBytes(line.mid(1));
  if (!bytes || bytes->size() < 5) return false;
  count = (*bytes)[0];
  if (static_cast<std::size_t>(count) + 5 != bytes->size()) return false;
  unsigned sum = 0;
  for (const std::uint8_t b : *bytes) sum += b;
  if (sum % 256 != 0) return false;
  type = (*bytes)[3];
  switch (type) {
    case 0:
      return true;
    case 1:
      return count == 0;
    case 2:
    case 4:
      return count == 2;
    case 3:
    case 5:
      return count == 4;
    default:
      return false;
  }
}

TReference ReferenceCheck(const QByteArray& text) {
  TReference result;
  QList<QByteArray> lines = text.split('\n');
  // The piece behind the last line end is a line only when it is not empty.
  const bool unterminated = !lines.last().isEmpty();
  if (!unterminated) lines.removeLast();
  bool ended = false;
  for (int i = 0; i < lines.size(); ++i) {
    const int number = i + 1;
    int type = -1;
    int count = 0;
    if ((unterminated && i == lines.size() - 1) || !RecordFine(lines[i], type, count)) {
      result.ErrorLine = number;
      return result;
    }
    ++result.Records;
    if (type == 0) result.DataBytes += count;
    if (type == 1) {
      ended = true;
      // Behind the end-of-file record only line ends: lines that are empty or a lone CR.
      for (int j = i + 1; j < lines.size(); ++j) {
        if (lines[j].count('\r') != lines[j].size()) {
          result.ErrorLine = number + 1;
          return result;
        }
      }
      break;
    }
  }
  if (!ended) {
    result.ErrorLine = static_cast<int>(lines.size());
    return result;
  }
  result.Ok = true;
  return result;
}

// Rewrites the byte count (first pair) and the checksum (last pair) of each line that is all
// digit pairs behind its ":", as the control byte asks.
QByteArray Repair(const QByteArray& text, bool count, bool checksum) {
  QList<QByteArray> lines = text.split('\n');
  for (QByteArray& line : lines) {
    const bool cr = line.endsWith('\r');
    QByteArray body = cr ? line.chopped(1) : line;
    if (!body.startsWith(':')) continue;
    auto bytes = HexBytes(body.mid(1));
    if (!bytes || bytes->size() < 2) continue;
    if (count && bytes->size() >= 5) (*bytes)[0] = static_cast<std::uint8_t>(bytes->size() - 5);
    if (checksum) {
      std::uint8_t sum = 0;
      for (std::size_t i = 0; i + 1 < bytes->size(); ++i)
        sum = static_cast<std::uint8_t>(sum + (*bytes)[i]);
      bytes->back() = static_cast<std::uint8_t>(-sum);
    }
    body = ":" + QByteArray(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size()))
                     .toHex()
                     .toUpper();
    line = cr ? body + '\r' : body;
  }
  return lines.join('\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  QByteArray text;
  for (std::size_t i = 1; i < size; ++i) {
    text.append(control & 1 ? HexAlphabet[data[i] % (sizeof HexAlphabet - 1)]
                            : static_cast<char>(data[i]));
  }
  if (control & 6) text = Repair(text, control & 2, control & 4);

  const TIntelHexCheck check = CheckIntelHex(
      std::span(reinterpret_cast<const std::uint8_t*>(text.constData()), std::size_t(text.size())));
  const TReference expected = ReferenceCheck(text);
  if (check.Ok != expected.Ok || check.ErrorLine != expected.ErrorLine) {
    std::fprintf(stderr, "check: ok %d line %d (%s); reference: ok %d line %d\n", check.Ok,
                 check.ErrorLine, qUtf8Printable(check.Error), expected.Ok, expected.ErrorLine);
  }
  HT_FUZZ_CHECK(check.Ok == expected.Ok, "the verdict");
  HT_FUZZ_CHECK(check.ErrorLine == expected.ErrorLine, "the line of the first fault");
  HT_FUZZ_CHECK(check.Records == expected.Records, "the records read");
  HT_FUZZ_CHECK(check.DataBytes == expected.DataBytes, "the data bytes read");
  HT_FUZZ_CHECK(check.Error.isEmpty() == check.Ok, "a fault is named");
  return 0;
}
