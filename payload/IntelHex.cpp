#include "payload/IntelHex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace {

constexpr std::uint8_t TypeData = 0x00;
constexpr std::uint8_t TypeEndOfFile = 0x01;
constexpr std::uint8_t TypeLastKnown = 0x05;
// ":", then at most 255 data bytes and the five bytes around them, in two digits each, and CR.
constexpr std::size_t LongestLine = 1 + 2 * (255 + 5) + 1;

// The value of each character as a hexadecimal digit; -1 for the others. A table, since a
// release check reads every digit of both images.
constexpr std::array<std::int8_t, 256> HexDigits = [] {
  std::array<std::int8_t, 256> digits{};
  digits.fill(-1);
  for (int c = '0'; c <= '9'; ++c) digits[std::size_t(c)] = std::int8_t(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) digits[std::size_t(c)] = std::int8_t(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) digits[std::size_t(c)] = std::int8_t(c - 'a' + 10);
  return digits;
}();

int HexDigit(char c) {
  return HexDigits[static_cast<std::uint8_t>(c)];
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

void TIntelHexChecker::Fail(const QString& what) {
  m_failed = true;
  m_result.ErrorLine = m_result.Records + 1;
  m_result.ErrorOffset = m_lineStart;
  m_result.Error = what;
}

void TIntelHexChecker::Feed(std::span<const std::uint8_t> text) {
  std::size_t at = 0;
  while (at < text.size() && !m_failed) {
    if (m_ended) {
      // Empty lines after the end are what editors and tools leave; anything else is damage.
      const auto other = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                                      [](std::uint8_t c) { return c != '\r' && c != '\n'; });
      if (other == text.end()) break;
      m_lineStart = m_offset + (other - text.begin());
      return Fail(QStringLiteral("text after the end-of-file record"));
    }
    const void* found = std::memchr(text.data() + at, '\n', text.size() - at);
    const auto end = found != nullptr
                         ? text.begin() + (static_cast<const std::uint8_t*>(found) - text.data())
                         : text.end();
    const auto piece = static_cast<std::size_t>(end - text.begin()) - at;
    m_line.append(reinterpret_cast<const char*>(text.data()) + at, piece);
    at += piece;
    if (m_line.size() > LongestLine) return Fail(QStringLiteral("record too long"));
    if (end == text.end()) break;
    ++at;  // the line feed
    Line(m_line.size());
    m_lineStart += static_cast<std::int64_t>(m_line.size()) + 1;
    m_line.clear();
  }
  m_offset += static_cast<std::int64_t>(text.size());
}

void TIntelHexChecker::Line(std::size_t lineLength) {
  std::size_t last = lineLength;
  if (last > 0 && m_line[last - 1] == '\r') --last;
  if (last == 0 || m_line[0] != ':') return Fail(QStringLiteral("record without ':'"));
  const std::size_t digits = last - 1;
  if (digits % 2 != 0 || digits < 10)
    return Fail(QStringLiteral("record of an odd or too small number of digits"));
  std::uint8_t bytes[256 + 5];
  const std::size_t count = digits / 2;
  if (count > sizeof bytes) return Fail(QStringLiteral("record too long"));
  for (std::size_t i = 0; i < count; ++i) {
    const int high = HexDigit(m_line[1 + 2 * i]);
    const int low = HexDigit(m_line[2 + 2 * i]);
    if (high < 0 || low < 0) return Fail(QStringLiteral("character that is no hex digit"));
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  const std::size_t length = bytes[0];
  if (count != length + 5)
    return Fail(QStringLiteral("byte count %1 does not match the record").arg(length));
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  if (sum != 0) return Fail(QStringLiteral("checksum wrong"));
  const std::uint8_t type = bytes[3];
  if (type > TypeLastKnown) return Fail(QStringLiteral("unknown record type %1").arg(type));
  const auto required = RequiredLength(type);
  if (required && static_cast<std::size_t>(*required) != length)
    return Fail(QStringLiteral("record of type %1 with %2 data bytes").arg(type).arg(length));
  ++m_result.Records;
  if (type == TypeData) m_result.DataBytes += static_cast<std::int64_t>(length);
  if (type == TypeEndOfFile) m_ended = true;
}

TIntelHexCheck TIntelHexChecker::Finish() {
  if (m_failed) return m_result;
  if (!m_line.empty()) {
    Fail(QStringLiteral("line without a line end"));
    return m_result;
  }
  if (!m_ended) {
    // Blamed on the last record, where the end-of-file record should have been.
    m_result.ErrorLine = m_result.Records;
    m_result.ErrorOffset = m_offset;
    m_result.Error = QStringLiteral("no end-of-file record");
    return m_result;
  }
  m_result.Ok = true;
  return m_result;
}

TIntelHexCheck CheckIntelHex(std::span<const std::uint8_t> text) {
  TIntelHexChecker checker;
  checker.Feed(text);
  return checker.Finish();
}
