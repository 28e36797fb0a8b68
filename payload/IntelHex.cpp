#include "payload/IntelHex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// What a record's digit pairs come to: whether every character is a hexadecimal digit, and the
// sum of the bytes they spell, modulo 256. The sum is taken as 16 times the high digits' sum
// plus the low digits' sum, so no byte is put together; with SSE2, sixteen digits at a time.
struct TDigitSum {
  bool Digits = true;
  std::uint8_t Sum = 0;
};

TDigitSum SumDigitPairs(const char* pairs, std::size_t count) {
  const std::size_t digits = 2 * count;
  std::size_t at = 0;
  unsigned highs = 0;
  unsigned lows = 0;
  int bad = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i evenBytes = _mm_set1_epi16(0x00FF);
  __m128i highSums = zero;
  __m128i lowSums = zero;
  int faults = 0;
  // Sixteen characters, or eight in the low half with zeros above them, which count as
  // nothing; `lanes` marks the characters that are the record's.
  const auto add = [&](__m128i c, int lanes) {
    // "0" to "9": c - '0' is at most 9; "A" to "F" and "a" to "f": (c | 0x20) - 'a' at most 5.
    const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    faults |= _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(isDigit, isLetter), zero)) & lanes;
    const __m128i value =
        _mm_or_si128(_mm_and_si128(isDigit, digit),
                     _mm_and_si128(isLetter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    highSums = _mm_add_epi64(highSums, _mm_sad_epu8(_mm_and_si128(value, evenBytes), zero));
    lowSums = _mm_add_epi64(lowSums, _mm_sad_epu8(_mm_andnot_si128(evenBytes, value), zero));
  };
  for (; at + 16 <= digits; at += 16)
    add(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + at)), 0xFFFF);
  if (at + 8 <= digits) {
    add(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pairs + at)), 0x00FF);
    at += 8;
  }
  if (faults != 0) return {false, 0};
  highs = static_cast<unsigned>(_mm_cvtsi128_si32(highSums) +
                                _mm_cvtsi128_si32(_mm_unpackhi_epi64(highSums, highSums)));
  lows = static_cast<unsigned>(_mm_cvtsi128_si32(lowSums) +
                               _mm_cvtsi128_si32(_mm_unpackhi_epi64(lowSums, lowSums)));
#endif
  for (; at < digits; at += 2) {
    const int high = HexDigit(pairs[at]);
    const int low = HexDigit(pairs[at + 1]);
    bad |= high | low;
    highs += static_cast<unsigned>(high);
    lows += static_cast<unsigned>(low);
  }
  if (bad < 0) return {false, 0};
  return {true, static_cast<std::uint8_t>(highs * 16 + lows)};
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

enum class TRecordFault {
  None,
  NoColon,
  DigitCount,
  NoDigit,
  ByteCount,
  Checksum,
  UnknownType,
  TypeLength
};

// One line read as a record: what is wrong with it first, and its type and number of data
// bytes as far as they could be read.
struct TRecordReading {
  TRecordFault Fault = TRecordFault::None;
  std::uint8_t Type = 0;
  std::size_t DataLength = 0;
};

// One line, its line feed left off, read as a record.
TRecordReading ReadRecord(const char* line, std::size_t length) {
  TRecordReading record;
  const auto fault = [&record](TRecordFault what) {
    record.Fault = what;
    return record;
  };
  std::size_t last = length;
  if (last > 0 && line[last - 1] == '\r') --last;
  if (last == 0 || line[0] != ':') return fault(TRecordFault::NoColon);
  const std::size_t digits = last - 1;
  if (digits % 2 != 0 || digits < 10) return fault(TRecordFault::DigitCount);
  const std::size_t count = digits / 2;
  const TDigitSum bytes = SumDigitPairs(line + 1, count);
  if (!bytes.Digits) return fault(TRecordFault::NoDigit);
  const auto byteAt = [line](std::size_t i) {
    return static_cast<std::uint8_t>(HexDigit(line[1 + 2 * i]) << 4 | HexDigit(line[2 + 2 * i]));
  };
  record.DataLength = byteAt(0);
  if (count != record.DataLength + 5) return fault(TRecordFault::ByteCount);
  if (bytes.Sum != 0) return fault(TRecordFault::Checksum);
  record.Type = byteAt(3);
  if (record.Type > TypeLastKnown) return fault(TRecordFault::UnknownType);
  const auto required = RequiredLength(record.Type);
  if (required && static_cast<std::size_t>(*required) != record.DataLength)
    return fault(TRecordFault::TypeLength);
  return record;
}

// Where the line that starts at `at` ends, as the record there says of itself: behind its
// digits, at a line feed or a carriage return and a line feed. Zero when the record does not
// say, or its line does not end there within `size`.
std::size_t ClaimedLineEnd(const char* text, std::size_t at, std::size_t size) {
  if (size - at < 3 || text[at] != ':') return 0;
  const int high = HexDigit(text[at + 1]);
  const int low = HexDigit(text[at + 2]);
  if (high < 0 || low < 0) return 0;
  std::size_t end = at + 1 + 2 * (std::size_t(high << 4 | low) + 5);
  if (end < size && text[end] == '\r') ++end;
  return end < size && text[end] == '\n' ? end : 0;
}

}  // namespace

void TIntelHexChecker::Fail(const QString& what) {
  m_failed = true;
  m_result.ErrorLine = m_result.Records + 1;
  m_result.ErrorOffset = m_lineStart;
  m_result.Error = what;
}

void TIntelHexChecker::Feed(std::span<const std::uint8_t> text) {
  const char* const data = reinterpret_cast<const char*>(text.data());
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
    // A sound record says where its line ends, so no search for the line feed is needed; a line
    // that is not as it says is read again the long way, which finds its first fault.
    if (m_line.empty()) {
      if (const std::size_t end = ClaimedLineEnd(data, at, text.size()); end != 0) {
        const TRecordReading record = ReadRecord(data + at, end - at);
        if (record.Fault == TRecordFault::None) {
          Count(record.Type, record.DataLength);
          m_lineStart += static_cast<std::int64_t>(end - at) + 1;
          at = end + 1;
          continue;
        }
      }
    }
    const void* found = std::memchr(data + at, '\n', text.size() - at);
    const std::size_t end = found != nullptr
                                ? static_cast<std::size_t>(static_cast<const char*>(found) - data)
                                : text.size();
    const std::size_t piece = end - at;
    if (m_line.size() + piece > LongestLine) return Fail(QStringLiteral("record too long"));
    if (found == nullptr) {
      m_line.append(data + at, piece);
      break;
    }
    std::size_t length = piece;
    if (m_line.empty()) {
      Line(data + at, piece);
    } else {
      m_line.append(data + at, piece);
      length = m_line.size();
      Line(m_line.data(), length);
      m_line.clear();
    }
    at = end + 1;  // behind the line feed
    m_lineStart += static_cast<std::int64_t>(length) + 1;
  }
  m_offset += static_cast<std::int64_t>(text.size());
}

void TIntelHexChecker::Line(const char* line, std::size_t length) {
  const TRecordReading record = ReadRecord(line, length);
  switch (record.Fault) {
    case TRecordFault::None:
      return Count(record.Type, record.DataLength);
    case TRecordFault::NoColon:
      return Fail(QStringLiteral("record without ':'"));
    case TRecordFault::DigitCount:
      return Fail(QStringLiteral("record of an odd or too small number of digits"));
    case TRecordFault::NoDigit:
      return Fail(QStringLiteral("character that is no hex digit"));
    case TRecordFault::ByteCount:
      return Fail(QStringLiteral("byte count %1 does not match the record").arg(record.DataLength));
    case TRecordFault::Checksum:
      return Fail(QStringLiteral("checksum wrong"));
    case TRecordFault::UnknownType:
      return Fail(QStringLiteral("unknown record type %1").arg(record.Type));
    case TRecordFault::TypeLength:
      return Fail(QStringLiteral("record of type %1 with %2 data bytes")
                      .arg(record.Type)
                      .arg(record.DataLength));
  }
}

void TIntelHexChecker::Count(std::uint8_t type, std::size_t dataLength) {
  ++m_result.Records;
  if (type == TypeData) m_result.DataBytes += static_cast<std::int64_t>(dataLength);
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
