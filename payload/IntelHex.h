#pragma once

#include <QString>
#include <cstdint>
#include <span>
#include <string>

// The check of an image's Intel HEX text before it goes into a payload and after it comes out
// of one: every line one well-formed record (":", byte count, address, type, data, checksum,
// in hexadecimal digits) ended by CR LF or LF, every checksum correct, record types 00 to 05
// with the lengths their type demands, and the end-of-file record (type 01) last, followed by
// nothing but line ends.
struct TIntelHexCheck {
  bool Ok = false;
  int Records = 0;               // records read, the end-of-file record included
  std::int64_t DataBytes = 0;    // bytes carried by data records
  int ErrorLine = 0;             // 1-based line (record number) of the first fault
  std::int64_t ErrorOffset = 0;  // offset of that line's first byte in the text
  QString Error;                 // what is wrong there
};

// The same check on text that arrives in pieces (an image while it is expanded). A line that
// lies whole in a piece is read where it lies; only a line cut by the end of a piece is kept
// until its end arrives.
class TIntelHexChecker {
 public:
  void Feed(std::span<const std::uint8_t> text);
  // The verdict on all the text fed so far, taken as the whole image.
  TIntelHexCheck Finish();
  // True once a fault has been found: no more text can make the image sound.
  bool Failed() const { return m_failed; }

 private:
  void Line(const char* line, std::size_t length);
  void Count(std::uint8_t type, std::size_t dataLength);
  void Fail(const QString& what);

  TIntelHexCheck m_result;
  std::string m_line;  // the start of a line cut by the end of the last piece
  std::int64_t m_offset = 0;
  std::int64_t m_lineStart = 0;
  bool m_ended = false;
  bool m_failed = false;
};

TIntelHexCheck CheckIntelHex(std::span<const std::uint8_t> text);
