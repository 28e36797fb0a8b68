// Compression and expansion undo each other for any data: the coded data that either parse
// chooses decodes to the input again, the optimal parse is never longer than the greedy one,
// neither is longer than plain literals, and a whole stream carries sizes that fit. Input:
// one control byte, then the data.
//   bit 0  also the file-level round trip: LZObj::Compress, then LZObj::Decompress

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "FuzzCheck.h"
#include "LZReference.h"
#include "ScratchDir.h"
#include "payload/LZ.h"

namespace {

// The view borrows the array's memory. A temporary passed here lives until the end of the full
// expression, which covers the nested calls in the checks below.
std::span<const std::uint8_t> Bytes(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())};
}

// With both ends given, ranges of different lengths compare unequal instead of being read past the
// shorter one.
bool Same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Packs the data from file to file, then expands the result into a third file and compares. The
// folder is static, so one process reuses it and the same three names for each input.
void CheckFiles(std::span<const std::uint8_t> data) {
  static const TScratchDir scratch;
  const std::string plain = scratch.File("PLAIN.HEX");
  const std::string packed = scratch.File("packed.lz");
  const std::string back = scratch.File("back.hex");
  WriteBytes(plain, data);
  LZObj compress(QString::fromStdString(plain), QString::fromStdString(packed));
  const std::int32_t stream = compress.Compress();
  const std::vector<std::uint8_t> streamBytes = ReadBytes(packed);
  HT_FUZZ_CHECK(stream == static_cast<std::int32_t>(streamBytes.size()),
                "Compress counts the bytes it wrote");
  // Data that itself begins with a valid stream header must come out of Compress unchanged.
  // Expanding it would strip that header, so the round trip below cannot apply.
  if (ParseLZHeader(data)) {
    HT_FUZZ_CHECK(Same(streamBytes, data), "a stream is not compressed twice");
    return;
  }
  LZObj expand(QString::fromStdString(packed), QString::fromStdString(back));
  const std::int32_t expanded = expand.Decompress();
  const std::vector<std::uint8_t> backBytes = ReadBytes(back);
  HT_FUZZ_CHECK(Same(backBytes, data), "the file round trip gives the input back");
  HT_FUZZ_CHECK(expanded == static_cast<std::int32_t>(data.size()), "Decompress counts it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> plain(data + 1, size - 1);
  // One byte per literal plus one flag bit each, rounded up to whole bytes: 9 bytes give 9 + 16 /
  // 8 = 11, and empty input gives 0.
  const std::size_t literalsOnly = plain.size() + (plain.size() + 7) / 8;

  const QByteArray optimal = LZEncodeBytes(plain, TLZParse::Optimal);
  const QByteArray greedy = LZEncodeBytes(plain, TLZParse::Greedy);
  // The plain decoder judges both parses first, so an error that encoder and decoder share cannot
  // cancel out unseen.
  HT_FUZZ_CHECK(Same(ReferenceLZDecode(Bytes(optimal)), plain), "optimal parse round trip");
  HT_FUZZ_CHECK(Same(ReferenceLZDecode(Bytes(greedy)), plain), "greedy parse round trip");
  HT_FUZZ_CHECK(Same(Bytes(LZDecodeBytes(Bytes(optimal))), plain), "decoder reads the encoder");
  HT_FUZZ_CHECK(optimal.size() <= greedy.size(), "the optimal parse is never longer");
  HT_FUZZ_CHECK(std::size_t(greedy.size()) <= literalsOnly, "no parse is longer than literals");

  TLZHeader header;
  header.FileName = "PLAIN.HEX";
  header.Version = "0";
  const QByteArray stream = LZCompressBytes(plain, header);
  const std::optional<TLZHeader> read = ParseLZHeader(Bytes(stream));
  // Must come before the lines that dereference read.
  HT_FUZZ_CHECK(read.has_value(), "a stream starts with a valid header");
  HT_FUZZ_CHECK(read->ExpandedSize == static_cast<std::int32_t>(plain.size()), "ExpandedSize");
  // The size field leaves out the header's own LZHeaderSize bytes.
  HT_FUZZ_CHECK(read->CompressedSize == stream.size() - LZHeaderSize, "CompressedSize");
  HT_FUZZ_CHECK(stream.mid(LZHeaderSize) == optimal, "a stream holds the optimal coding");

  if (control & 1) CheckFiles(plain);
  return 0;
}
