#pragma once

#include <QByteArray>

// Intel HEX text of exactly `size` bytes (0, or 26 and more): data records with carriage
// return and line feed, then the end-of-file record, every checksum right.
inline QByteArray HexText(qsizetype size) {
  if (size == 0) return {};
  constexpr qsizetype RecordFrame = 13;  // ":LLAAAATT" + "CC" + "\r\n"
  qsizetype records = 1;
  for (;; ++records) {
    const qsizetype rest = size - RecordFrame * (records + 1);
    if (rest < 0) return {};
    if (rest % 2 == 0 && rest / 2 <= 32 * records) break;
  }
  const qsizetype dataBytes = (size - RecordFrame * (records + 1)) / 2;
  QByteArray text;
  quint16 address = 0;
  for (qsizetype r = 0; r < records; ++r) {
    const int length = static_cast<int>(dataBytes / records + (r < dataBytes % records ? 1 : 0));
    QByteArray record;
    record.append(static_cast<char>(length));
    record.append(static_cast<char>(address >> 8));
    record.append(static_cast<char>(address & 0xFF));
    record.append('\0');
    for (int i = 0; i < length; ++i) record.append(static_cast<char>((r * 7 + i * 13) & 0xFF));
    quint8 sum = 0;
    for (const char c : record) sum = static_cast<quint8>(sum + static_cast<quint8>(c));
    record.append(static_cast<char>(static_cast<quint8>(-sum)));
    text += ':' + record.toHex().toUpper() + "\r\n";
    address = static_cast<quint16>(address + length);
  }
  text += ":00000001FF\r\n";
  return text;
}
