// The check of a whole release (what the utility does at start-up, and what a flash does at
// its first extraction) on a program file: wall time per check, against the time to read the
// file and to expand its images without checking them, measured in the same run.
//
//   bench_release PROGRAM [ROUNDS]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "payload/LZ.h"
#include "payload/Release.h"
#include "payload/Trailer.h"

namespace {

double MedianMs(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <typename Work>
double Measure(int rounds, Work&& work) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    QElapsedTimer clock;
    clock.start();
    work();
    samples.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
  }
  return MedianMs(samples);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_release PROGRAM [ROUNDS]\n");
    return 2;
  }
  const QString program = QString::fromLocal8Bit(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;

  bool sound = true;
  const double check = Measure(rounds, [&] { sound = CheckProgramRelease(program).Ok && sound; });
  if (!sound) {
    std::fprintf(stderr, "the release in %s is not sound\n", argv[1]);
    return 1;
  }
  qint64 bytes = 0;
  const double read = Measure(rounds, [&] {
    QFile file(program);
    if (file.open(QIODevice::ReadOnly)) bytes = file.readAll().size();
  });
  std::int64_t expanded = 0;
  const double expand = Measure(rounds, [&] {
    QFile file(program);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray all = file.readAll();
    TTrailerBuffer buffer{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(all.constData()) + all.size() - TrailerSize,
                TrailerSize, buffer.begin());
    const TTrailerFields fields = ParseTrailer(buffer);
    const auto image = [&](qsizetype at, qsizetype length) {
      if (length <= LZHeaderSize) return qsizetype(0);
      return LZDecodeBytes(
                 {reinterpret_cast<const std::uint8_t*>(all.constData()) + at + LZHeaderSize,
                  static_cast<std::size_t>(length - LZHeaderSize)})
          .size();
    };
    const qsizetype main = all.size() - TrailerSize - fields.MainLength;
    expanded = image(main - fields.BootLength, fields.BootLength) + image(main, fields.MainLength);
  });
  std::printf(
      "release check: %.2f ms (median of %d) for a %lld-byte program, %lld bytes of "
      "expanded images\n",
      check, rounds, static_cast<long long>(bytes), static_cast<long long>(expanded));
  std::printf(
      "reference: reading the file %.2f ms, expanding its images unchecked %.2f ms; "
      "check / (read + expand) ratio %.2f\n",
      read, expand, check / (read + expand));
  return 0;
}
