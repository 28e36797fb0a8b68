// The check of a whole release (what the utility does at start-up, and what a flash does at
// its first extraction) on a program file: wall time per check, against the time to read the
// file and to expand its images without checking them, measured in the same run. Then the same
// for `htpack info` (beside PROGRAM): the processor time a run of it takes beyond what a run
// that only prints its version takes, against the same reference.
//
//   bench_release PROGRAM [ROUNDS]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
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

// The processor time of one run of a program (its own and the system's on its behalf), in
// milliseconds; empty when it cannot be run or fails. Its output is thrown away.
std::optional<double> ProcessorMs(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  const auto ms = [](const struct timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The median processor time of `rounds` runs; empty when one of them failed.
std::optional<double> MedianProcessorMs(int rounds, const std::vector<std::string>& arguments) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto ms = ProcessorMs(arguments);
    if (!ms) return std::nullopt;
    samples.push_back(*ms);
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

  const std::string htpack =
      QFileInfo(program).dir().filePath(QStringLiteral("htpack")).toStdString();
  const auto info = MedianProcessorMs(rounds, {htpack, "info", argv[1]});
  const auto start = MedianProcessorMs(rounds, {htpack, "--version"});
  if (!info || !start) {
    std::fprintf(stderr, "%s info %s did not run or found the release damaged\n",
                 htpack.c_str(), argv[1]);
    return 1;
  }
  std::printf(
      "htpack info: %.2f ms of processor time beyond its start (%.2f ms in all, %.2f ms for "
      "--version, medians of %d); info / (read + expand) ratio %.2f\n",
      *info - *start, *info, *start, rounds, (*info - *start) / (read + expand));
  return 0;
}
