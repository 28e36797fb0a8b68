// The expander against the plain decoder: its core fed the coded data in pieces of every
// size, and whole files (a stream with its header, or anything else) through the file-level
// expansion. Input: one control byte, then the data.
//   bits 0-2  size of the pieces handed to the core
//   bit 3     an empty piece after each piece
//   bits 4-5  2: the data behind a valid stream header (its first 4 bytes as the file date)
//             goes through the file-level expansion; 3: the data itself is the file

#include <QString>
#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "FuzzCheck.h"
#include "LZReference.h"
#include "ScratchDir.h"
#include "payload/FileIo.h"
#include "payload/LZ.h"

namespace {

constexpr std::size_t PieceSizes[8] = {1,  2,   3,    5,
                                       17, 255, 4099, std::numeric_limits<std::size_t>::max()};

// Every item of coded data costs at least two bytes and gives at most 18.
constexpr std::size_t MostOutputPerCodedByte = LZMaxMatch / 2;

void CheckCore(std::span<const std::uint8_t> coded, std::size_t piece, bool emptyPieces) {
  std::vector<std::uint8_t> out;
  TLZDecoder decoder([&](std::span<const std::uint8_t> block) {
    HT_FUZZ_CHECK(!block.empty(), "the decoder hands on no empty blocks");
    HT_FUZZ_CHECK(block.size() < LZBufferSize + LZMaxMatch, "blocks stay near 32,000 bytes");
    out.insert(out.end(), block.begin(), block.end());
  });
  for (std::size_t at = 0; at < coded.size();) {
    const std::size_t n = std::min(piece, coded.size() - at);
    decoder.Feed(coded.subspan(at, n));
    if (emptyPieces) decoder.Feed({});
    at += n;
  }
  decoder.Finish();
  HT_FUZZ_CHECK(out.size() <= MostOutputPerCodedByte * coded.size(), "output is bounded");
  HT_FUZZ_CHECK(decoder.Produced() == static_cast<std::int64_t>(out.size()),
                "Produced counts what was handed on");
  HT_FUZZ_CHECK(out == ReferenceLZDecode(coded), "core decodes as the plain decoder");
}

void CheckFile(std::span<const std::uint8_t> file) {
  static const TScratchDir scratch;
  const std::string input = scratch.File("in.lz");
  const std::string output = scratch.File("out.hex");
  WriteBytes(input, file);
  const std::int64_t written =
      LZDecompressFile(QString::fromStdString(input), QString::fromStdString(output), {}, {});
  const std::vector<std::uint8_t> got = ReadBytes(output);
  HT_FUZZ_CHECK(written == static_cast<std::int64_t>(got.size()), "the count is the output's");

  const std::optional<TLZHeader> header = ParseLZHeader(file);
  if (header) {
    HT_FUZZ_CHECK(got == ReferenceLZDecode(file.subspan(LZHeaderSize)), "a stream is expanded");
    if (const auto time = TimeFromFatDateTime(header->FileDate))
      HT_FUZZ_CHECK(ModificationTime(output).tv_sec == *time, "output carries the header's date");
  } else {
    HT_FUZZ_CHECK(std::equal(got.begin(), got.end(), file.begin(), file.end()),
                  "a file without a stream header is copied unchanged");
    const struct timespec in = ModificationTime(input);
    const struct timespec out = ModificationTime(output);
    HT_FUZZ_CHECK(in.tv_sec == out.tv_sec && in.tv_nsec == out.tv_nsec,
                  "a copy keeps the input's time");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  CheckCore(rest, PieceSizes[control & 7], control & 8);

  switch (control >> 4 & 3) {
    case 2: {
      TLZHeader header;
      header.FileName = "FUZZ.HEX";
      header.Version = "0";
      std::size_t skip = 0;
      for (; skip < 4 && skip < rest.size(); ++skip)
        header.FileDate |= std::uint32_t{rest[skip]} << (8 * skip);
      const auto coded = rest.subspan(skip);
      const auto head = EncodeLZHeader(header);
      std::vector<std::uint8_t> file(head.begin(), head.end());
      file.insert(file.end(), coded.begin(), coded.end());
      CheckFile(file);
      break;
    }
    case 3:
      CheckFile(rest);
      break;
    default:
      break;
  }
  return 0;
}
