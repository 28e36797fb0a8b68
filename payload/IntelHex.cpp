#include "payload/IntelHex.h"

#include <optional>

namespace {

constexpr std::uint8_t TypeData = 0x00;
constexpr std::uint8_t TypeEndOfFile = 0x01;
constexpr std::uint8_t TypeLastKnown = 0x05;

int HexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The number of data bytes a record of this type must carry; empty when any will do.
std::optional<int> RequiredLength(std::uint8_t type) {
  switch (type) {
    case 0x01:
      return 0;
    case 0x02:
    case 0x04:
      return 2;
    case 0x03:
    case 0x05:
      return 4;
    default:
      return std::nullopt;
  }
}

}  // namespace

TIntelHexCheck CheckIntelHex(std::span<const std::uint8_t> text) {
  TIntelHexCheck result;
  std::size_t at = 0;
  int line = 0;
  bool ended = false;
  const auto fail = [&](const QString& what) {
    result.ErrorLine = line;
    result.Error = what;
    return result;
  };
  while (at < text.size()) {
    ++line;
    if (ended) return fail(QStringLiteral("text after the end-of-file record"));
    std::size_t stop = at;
    while (stop < text.size() && text[stop] != '\n') ++stop;
    if (stop == text.size()) return fail(QStringLiteral("line without a line end"));
    std::size_t last = stop;
    if (last > at && text[last - 1] == '\r') --last;
    const auto record = text.subspan(at, last - at);
    at = stop + 1;

    if (record.empty() || record[0] != ':') return fail(QStringLiteral("record without ':'"));
    const std::size_t digits = record.size() - 1;
    if (digits % 2 != 0 || digits < 10)
      return fail(QStringLiteral("record of an odd or too small number of digits"));
    std::uint8_t bytes[256 + 5];
    const std::size_t count = digits / 2;
    if (count > sizeof bytes) return fail(QStringLiteral("record too long"));
    for (std::size_t i = 0; i < count; ++i) {
      const int high = HexDigit(record[1 + 2 * i]);
      const int low = HexDigit(record[2 + 2 * i]);
      if (high < 0 || low < 0) return fail(QStringLiteral("character that is no hex digit"));
      bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    const std::size_t length = bytes[0];
    if (count != length + 5)
      return fail(QStringLiteral("byte count %1 does not match the record").arg(length));
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    if (sum != 0) return fail(QStringLiteral("checksum wrong"));
    const std::uint8_t type = bytes[3];
    if (type > TypeLastKnown) return fail(QStringLiteral("unknown record type %1").arg(type));
    const auto required = RequiredLength(type);
    if (required && static_cast<std::size_t>(*required) != length)
      return fail(QStringLiteral("record of type %1 with %2 data bytes").arg(type).arg(length));
    ++result.Records;
    if (type == TypeData) result.DataBytes += static_cast<std::int64_t>(length);
    if (type == TypeEndOfFile) ended = true;
  }
  if (!ended) {
    result.ErrorLine = line;
    result.Error = QStringLiteral("no end-of-file record");
    return result;
  }
  result.Ok = true;
  return result;
}
