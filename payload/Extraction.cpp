#include "payload/Extraction.h"

#include <fcntl.h>

#include <array>
#include <cerrno>

#include "messages/LogSink.h"
#include "messages/MessageTable.h"
#include "payload/FileIo.h"
#include "payload/LZ.h"
#include "payload/PayloadHost.h"
#include "payload/Trailer.h"
#include "payload/WorkFiles.h"

namespace {

constexpr std::size_t CopyChunk = 2048;
constexpr char ExtractingSound[] = "Extracting WAV file.";
// The value logged when the program file cannot be opened.
constexpr int OpenRefused = -1;
// The value logged when an image expands to another size than its stream header names.
constexpr int ExpandedSizeWrong = -2;

constexpr std::uint16_t StepClosing = 99;

void LogFailure(TLogSink& log, int value) {
  log.LogEvent(MessageText(6) + QLatin1Char(' ') + QString::number(value));
}

struct TImageNames {
  const char* Packed;
  const char* Hex;
  const char* Passed;
  std::uint16_t NextStep;
};

constexpr TImageNames BootImage{BootPackedName, BootHexName, ".  (1)", 24};
constexpr TImageNames MainImage{MainPackedName, MainHexName, ".  (2)", 54};

void ExtractImage(const TImageNames& image, std::int64_t count, std::int64_t distance,
                  const TPayloadSource& source, TImageWork& work, TPayloadHost& host) {
  work.PackedWorkFile = WorkFilePath(QString::fromLatin1(image.Packed));
  work.HexWorkFile = WorkFilePath(QString::fromLatin1(image.Hex));
  auto program = TFile::TryOpenRead(source.OwnPath);
  if (!program) {
    LogFailure(host, OpenRefused);
    host.SetFlashStep(StepClosing);
    return;
  }
  host.LogEvent(MessageText(5) + QString::fromLatin1(image.Passed));
  TFile packed = TFile::Create(work.PackedWorkFile);
  CopyPayloadRange(*program, packed, count, distance);
  packed.Close();
  program.reset();
  SetFinishedAttributes(work.PackedWorkFile);
  host.SetFlashStep(image.NextStep);
}

void ExpandImage(std::uint16_t nextStep, TImageWork& work, TPayloadHost& host) {
  TLZHeader header;
  bool valid = false;
  {
    TFile packed = TFile::OpenRead(work.PackedWorkFile);
    valid = ReadLZHeader(packed, &header);
  }
  std::int64_t written = 0;
  {
    LZObj lz(work.PackedWorkFile, work.HexWorkFile);
    written = lz.Decompress();
  }
  SetFinishedAttributes(work.HexWorkFile);
  // A stream cut short or damaged would otherwise go to the boot loader as a truncated image.
  if (valid && written != header.ExpandedSize) {
    LogFailure(host, ExpandedSizeWrong);
    RemoveWorkFile(work.PackedWorkFile);
    RemoveWorkFile(work.HexWorkFile);
    host.SetFlashStep(StepClosing);
    return;
  }
  RemoveWorkFile(work.PackedWorkFile);
  work.ImageSize = static_cast<std::int32_t>(TFile::OpenRead(work.HexWorkFile).Size());
  host.SetFlashStep(nextStep);
}

}  // namespace

void CopyPayloadRange(TFile& program, TFile& work, std::int64_t count, std::int64_t distance) {
  if (count < 0 || distance < count || !program.Seek(-distance, SEEK_END))
    ThrowInOutError(QStringLiteral("The payload lies outside the program file"), program.Path(),
                    EINVAL);
  std::array<char, CopyChunk> chunk{};
  std::int64_t written = 0;
  while (written < count) {
    const std::size_t got = program.Read(chunk.data(), chunk.size());
    if (got == 0) break;
    const auto take = static_cast<std::size_t>(std::min<std::int64_t>(got, count - written));
    work.WriteAll(chunk.data(), take);
    written += static_cast<std::int64_t>(take);
  }
}

void ExtractBootImage(const TPayloadSource& source, TImageWork& work, TPayloadHost& host) {
  const std::int64_t distance = std::int64_t(source.BootLength) + source.MainLength + TrailerSize;
  ExtractImage(BootImage, source.BootLength, distance, source, work, host);
}

void ExtractMainImage(const TPayloadSource& source, TImageWork& work, TPayloadHost& host) {
  const std::int64_t distance = std::int64_t(source.MainLength) + TrailerSize;
  ExtractImage(MainImage, source.MainLength, distance, source, work, host);
}

void ExpandBootImage(TImageWork& work, TPayloadHost& host) {
  ExpandImage(25, work, host);
}

void ExpandMainImage(TImageWork& work, TPayloadHost& host) {
  ExpandImage(55, work, host);
}

void ExtractSound(const TPayloadSource& source, TLogSink& log) {
  auto program = TFile::TryOpenRead(source.OwnPath);
  if (!program) return;
  if (source.DebugMode) log.LogEvent(QString::fromLatin1(ExtractingSound));
  const QString path = WorkFilePath(QString::fromLatin1(SoundFile));
  TFile sound = TFile::Create(path);
  const std::int64_t distance =
      std::int64_t(source.BootLength) + source.MainLength + SoundLength + TrailerSize;
  CopyPayloadRange(*program, sound, SoundLength, distance);
  sound.Close();
  program.reset();
  SetFinishedAttributes(path);
}
