// Figures of the LZ unit on the demo main image: decoding cost and speed against a plain
// byte-at-a-time ring decoder, the expander's peak memory, and the encoder's output against
// greedy longest-match coding. run.sh runs the modes and prints the figures.

#include <fcntl.h>
#include <sys/resource.h>

#include <QFile>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "payload/FileIo.h"
#include "payload/LZ.h"

namespace {

using Clock = std::chrono::steady_clock;

// The span only views the array's bytes, so the QByteArray has to outlive it and stay unmodified;
// callers pass a named local for that reason.
std::span<const std::uint8_t> Bytes(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())};
}

// Failure to open ends the process with status 2, so callers use the result without checking it.
QByteArray ReadAll(const char* path) {
  QFile file(QString::fromLocal8Bit(path));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "bench_lz: cannot read %s\n", path);
    std::exit(2);
  }
  return file.readAll();
}

// The textbook decoder: every byte goes through the ring and a bounds-checked input fetch.
// Full output blocks go to `sink`.
template <typename Sink>
std::uint64_t PlainRingDecode(std::span<const std::uint8_t> in, Sink&& sink) {
  // Zero-filled because a match may point at ring positions nothing has been written to yet; those
  // copy out as zeros.
  std::uint8_t ring[LZRingSize] = {};
  std::vector<std::uint8_t> out(LZBufferSize);
  std::uint64_t sum = 0;
  std::size_t o = 0;
  unsigned r = LZStartIndex;
  unsigned flags = 0;
  std::size_t i = 0;
  const std::size_t n = in.size();
  const auto put = [&](std::uint8_t c) {
    out[o++] = c;
    if (o == out.size()) {
      sum += sink(std::span<const std::uint8_t>(out.data(), o));
      o = 0;
    }
    ring[r] = c;
    r = (r + 1) & (LZRingSize - 1);
  };
  for (;;) {
    // The 0xFF00 set on loading counts the flag bits: after seven shifts bit 8 is still set, after
    // the eighth it is clear and the next flag byte is fetched. One flag byte thus governs eight
    // items, lowest bit first, and the initial zero forces a load at once.
    if (((flags >>= 1) & 0x100) == 0) {
      if (i >= n) break;
      flags = in[i++] | 0xFF00U;
    }
    if (i >= n) break;
    if (flags & 1) {
      put(in[i++]);
    } else {
      // A pair cut off after its first byte ends decoding and that byte yields no output.
      const unsigned b1 = in[i++];
      if (i >= n) break;
      const unsigned b2 = in[i++];
      // The high four bits of the second byte become bits 8 to 11 of the ring position. With b1 =
      // 0x34 and b2 = 0x52, p is 0x534 and the length is 2 + LZMinMatch.
      const unsigned p = b1 | (b2 & 0xF0U) << 4;
      const unsigned length = (b2 & 0x0FU) + LZMinMatch;
      // Copied one byte at a time, since put() writes the ring that is being read: a match
      // reaching into its own output repeats the bytes just produced. The mask wraps a match
      // running past the ring's end.
      for (unsigned k = 0; k < length; ++k) put(ring[(p + k) & (LZRingSize - 1)]);
    }
  }
  // Passes on the last, partly filled block. An empty one is not handed over, which Touch relies
  // on when it reads the last byte.
  if (o != 0) sum += sink(std::span<const std::uint8_t>(out.data(), o));
  return sum;
}

// What the timed runs do with a block: next to nothing, the same for both decoders.
std::uint64_t Touch(std::span<const std::uint8_t> block) {
  return block.back() + block.size();
}

// Fixes the sink so that the template takes the same single argument as UnitDecode and both fit
// the timing lambda in Throughput.
std::uint64_t PlainDecode(std::span<const std::uint8_t> in) {
  return PlainRingDecode(in, Touch);
}

std::uint64_t UnitDecode(std::span<const std::uint8_t> in) {
  std::uint64_t sum = 0;
  TLZDecoder decoder(
      [&sum](std::span<const std::uint8_t> block) { sum += block.back() + block.size(); });
  // Fed in the expander's 32,000-byte input blocks.
  for (std::size_t at = 0; at < in.size(); at += LZBufferSize)
    decoder.Feed(in.subspan(at, std::min(LZBufferSize, in.size() - at)));
  decoder.Finish();
  return sum;
}

// The expander's file loop; `decode` false does all of it but the decoding: the same reads,
// the same buffers, and as many output bytes written in the same blocks.
int Expand(const char* streamPath, const char* outputPath, bool decode) {
  TFile source = TFile::OpenRead(QString::fromLocal8Bit(streamPath));
  TLZHeader header;
  if (!ReadLZHeader(source, &header)) return 2;
  TFile target = TFile::Create(QString::fromLocal8Bit(outputPath));
  std::vector<std::uint8_t> input(LZBufferSize);
  // Allocated and filled in both modes, so that the buffers cost the same whether or not decoding
  // takes place.
  std::vector<std::uint8_t> idle(LZBufferSize + 64, 0);
  // The coded bytes start right after the header, so reading is set to that offset wherever
  // ReadLZHeader left the position.
  source.Seek(LZHeaderSize, SEEK_SET);
  TLZDecoder decoder([&target](std::span<const std::uint8_t> block) {
    target.WriteAll(block.data(), block.size());
  });
  std::int64_t produced = 0;
  for (;;) {
    const std::size_t got = source.Read(input.data(), input.size());
    if (got == 0) break;
    if (decode) decoder.Feed(std::span<const std::uint8_t>(input.data(), got));
  }
  if (decode) {
    // Finish comes before the count is read and before the target is closed, because the decoder's
    // sink writes through the target.
    decoder.Finish();
    produced = decoder.Produced();
  } else {
    // The size comes from the header, as nothing was decoded. For 70,000 expanded bytes and
    // 32,000-byte blocks the writes are 32,000, 32,000 and 6,000; the count then drops below zero
    // and the loop ends.
    for (std::int64_t left = header.ExpandedSize; left > 0; left -= LZBufferSize) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, LZBufferSize));
      target.WriteAll(idle.data(), n);
      produced += static_cast<std::int64_t>(n);
    }
  }
  target.Close();
  std::printf("%lld\n", static_cast<long long>(produced));
  return 0;
}

// Both decoders must agree with each other and with the header's size before either is timed, so a
// speed is printed only for matching output.
int Throughput(const char* streamPath) {
  const QByteArray stream = ReadAll(streamPath);
  const auto coded = Bytes(stream).subspan(LZHeaderSize);
  const auto header = ParseLZHeader(Bytes(stream));
  if (!header) return 2;
  QByteArray plainOutput;
  PlainRingDecode(coded, [&plainOutput](std::span<const std::uint8_t> block) {
    plainOutput.append(reinterpret_cast<const char*>(block.data()), qsizetype(block.size()));
    // PlainRingDecode adds up what its sink returns; this sink only collects bytes, so it
    // contributes zero.
    return std::uint64_t{0};
  });
  if (LZDecodeBytes(coded) != plainOutput || plainOutput.size() != header->ExpandedSize) {
    std::fprintf(stderr, "bench_lz: the two decoders disagree\n");
    return 1;
  }
  // Takes the fastest of seven rounds, each averaged over ten decodes, since interruptions by
  // other work can only lengthen a round.
  const auto best = [&](auto decode) {
    double seconds = 1e9;
    std::uint64_t keep = 0;
    for (int round = 0; round < 7; ++round) {
      const auto start = Clock::now();
      for (int i = 0; i < 10; ++i) keep += decode(coded);
      seconds = std::min(seconds, std::chrono::duration<double>(Clock::now() - start).count() / 10);
    }
    // Using the sum keeps the compiler from dropping the decodes as having no effect.
    if (keep == 1) std::puts("");
    // The rate counts expanded bytes, not coded ones, in millions per second: 1,000,000 bytes in
    // 0.005 s gives 200 MB/s.
    return header->ExpandedSize / seconds / 1e6;
  };
  const double unit = best(UnitDecode);
  const double plain = best(PlainDecode);
  std::printf("decoder %.1f MB/s, plain ring decoder %.1f MB/s, ratio %.2f\n", unit, plain,
              unit / plain);
  return 0;
}

// The last figure is optimal size over greedy size, so below 1 means the optimal parse is smaller.
// An input of 1,000 coded to 400 against 420 prints 40.0% and 0.9524.
int Ratio(const char* hexPath) {
  const QByteArray text = ReadAll(hexPath);
  const qsizetype optimal = LZEncodeBytes(Bytes(text), TLZParse::Optimal).size();
  const qsizetype greedy = LZEncodeBytes(Bytes(text), TLZParse::Greedy).size();
  std::printf("input %lld, coded %lld (%.1f%%), greedy longest match %lld, ratio %.4f\n",
              static_cast<long long>(text.size()), static_cast<long long>(optimal),
              100.0 * double(optimal) / double(text.size()), static_cast<long long>(greedy),
              double(optimal) / double(greedy));
  return 0;
}

// A stream `times` as large as the image, for the memory figure.
int MakeLarge(const char* hexPath, int times, const char* streamPath) {
  // A count below 1, which is also what atoi makes of text that is no number, gives an empty input
  // here.
  const QByteArray text = ReadAll(hexPath).repeated(times);
  TLZHeader header;
  header.FileName = "LARGE.HEX";
  header.Version = "0";
  const QByteArray stream = LZCompressBytes(Bytes(text), header);
  TFile out = TFile::Create(QString::fromLocal8Bit(streamPath));
  out.WriteAll(stream.constData(), std::size_t(stream.size()));
  out.Close();
  return 0;
}

// The kernel's figure is the highest resident size of the whole process so far, in KiB on Linux.
// This mode therefore needs a process of its own and hands over paths instead of loading the
// stream with ReadAll, which would raise the peak.
int PeakMemory(const char* streamPath, const char* outputPath) {
  const std::int64_t written = LZDecompressFile(QString::fromLocal8Bit(streamPath),
                                                QString::fromLocal8Bit(outputPath), {}, {});
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("expanded %lld bytes, peak resident %ld KiB\n", static_cast<long long>(written),
              usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto mode = [&](const char* name, int arguments) {
    // The 2 covers the program's name and the mode's. The count is compared first, so argv[1] is
    // read only when it exists.
    return argc == arguments + 2 && std::strcmp(argv[1], name) == 0;
  };
  // Exceptions from any mode end as status 1, as does a decoder mismatch; status 2 stands for
  // wrong usage, an input ReadAll cannot open or a header that does not parse.
  try {
    if (mode("decode", 2)) return Expand(argv[2], argv[3], true);
    if (mode("baseline", 2)) return Expand(argv[2], argv[3], false);
    if (mode("throughput", 1)) return Throughput(argv[2]);
    if (mode("ratio", 1)) return Ratio(argv[2]);
    if (mode("make-large", 3)) return MakeLarge(argv[2], std::atoi(argv[3]), argv[4]);
    if (mode("peak-memory", 2)) return PeakMemory(argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_lz: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: bench_lz decode|baseline STREAM OUT | throughput STREAM | ratio HEX |\n"
               "       make-large HEX TIMES STREAM | peak-memory STREAM OUT\n");
  return 2;
}
