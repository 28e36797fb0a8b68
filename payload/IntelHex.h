#pragma once

#include <QString>
#include <cstdint>
#include <span>

// The check of an image's Intel HEX text before it goes into a payload and after it comes out
// of one: every line one well-formed record (":", byte count, address, type, data, checksum,
// in hexadecimal digits) ended by CR LF or LF, every checksum correct, record types 00 to 05
// with the lengths their type demands, and the end-of-file record (type 01) last.
struct TIntelHexCheck {
  bool Ok = false;
  int Records = 0;             // records read, the end-of-file record included
  std::int64_t DataBytes = 0;  // bytes carried by data records
  int ErrorLine = 0;           // 1-based line of the first fault
  QString Error;               // what is wrong there
};

TIntelHexCheck CheckIntelHex(std::span<const std::uint8_t> text);
