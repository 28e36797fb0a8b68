// htpack compress and expand: one file to one image stream and back.

#include <sys/stat.h>

#include <QFileInfo>

#include "Cli.h"
#include "Files.h"
#include "payload/FileIo.h"
#include "payload/LZ.h"

namespace {

// Counted in bytes of the encoded name: "firmware-main.hex" is stored as "firmware-mai".
constexpr int FileNameCapacity = 12;
constexpr char ImageVersion[] = "0";
constexpr mode_t DataMode = 0666;

const char CompressUsage[] = R"(Usage: htpack compress IN OUT
Compresses the file IN into the image stream OUT: a 43-byte header (IN's name cut to 12
characters, its size and date) and the LZ-coded data. An IN that already is a stream is
copied unchanged. OUT is written whole or not at all; an existing OUT that is no plain file
is refused.

Options:
  -h, --help   show this help and exit
)";

const char ExpandUsage[] = R"(Usage: htpack expand IN OUT
Expands the image stream IN into OUT, dated as its header says. A stream that does not
expand to the size its header gives, or whose coded data is not as long as its header says,
is damaged: nothing is written. OUT is written whole or not at all; an existing OUT that is
no plain file is refused.

Options:
  -h, --help   show this help and exit
)";

// The two file names of a stream command; an exit status when they are not right.
std::optional<int> TakeFiles(const TCommand& cmd, const QStringList& files) {
  // The count comes first because the checks below index both names. An empty result means that
  // the command may go on; a value is the exit status to return.
  if (files.size() != 2)
    return cmd.Usage(QStringLiteral("takes an input and an output file, not %1 %2")
                         .arg(files.size())
                         .arg(files.size() == 1 ? "name" : "names"));
  if (files[0].isEmpty()) return cmd.Usage(QStringLiteral("the input file name is empty"));
  if (files[1].isEmpty()) return cmd.Usage(QStringLiteral("the output file name is empty"));
  // Input and output must differ, since the result would otherwise replace the file it was made
  // from.
  if (SameFile(files[0], files[1]))
    return cmd.Fail(QStringLiteral("%1 and %2 are the same file").arg(files[0], files[1]));
  if (const auto fault = TSafeOutput::TargetFault(files[1])) return cmd.Fail(files[1] + *fault);
  return std::nullopt;
}

// The steps run from left to right and stop at the first failure, whose reason is then in `why`.
// Commit comes last, so a failed open or write does not reach it.
int WriteWhole(const TCommand& cmd, const QString& path, const QByteArray& data) {
  QString why;
  auto file = TSafeOutput::Open(path, DataMode, &why);
  if (!file || !file->Write(data.constData(), std::size_t(data.size()), &why) ||
      !file->Commit(&why))
    return cmd.Fail(QStringLiteral("cannot write %1%2").arg(path, why));
  return ExitOk;
}

// Raised by the decoder's sink once the output passes the size the header promised.
struct TTooLong {};

}  // namespace

int Compress(const QStringList& arguments) {
  const TCommand cmd(QStringLiteral("compress"));
  QCommandLineParser parser;
  // A value here ends the command at once, and it becomes the exit status.
  if (const auto done = cmd.Parse(parser, arguments, {}, CompressUsage)) return *done;
  const QStringList files = parser.positionalArguments();
  if (const auto done = TakeFiles(cmd, files)) return *done;
  const QString& in = files[0];
  const QString& out = files[1];

  QString why;
  const auto data = ReadPlainFile(in, ReleaseSizeLimit, &why);
  if (!data) return cmd.Fail(in + why);
  // A header that parses is enough to count as a stream; the coded data behind it is not decoded
  // before the copy.
  if (ParseLZHeader(Bytes(*data))) {
    if (const int status = WriteWhole(cmd, out, *data); status != ExitOk) return status;
    Print(QStringLiteral("%1: %2 bytes, copied unchanged: %3 already is an image stream")
              .arg(out, QString::number(data->size()), in));
    return ExitOk;
  }
  TLZHeader header;
  header.FileName = QFile::encodeName(QFileInfo(in).fileName()).left(FileNameCapacity);
  // A FAT time counts seconds in steps of two, so a file's odd second does not survive compressing
  // and expanding.
  header.FileDate = FatDateTimeFromTime(QFileInfo(in).lastModified().toSecsSinceEpoch());
  header.Version = ImageVersion;
  const QByteArray stream = LZCompressBytes(Bytes(*data), header);
  // The result is decoded again and compared with the input before the output is opened. The
  // decoder takes coded data alone, hence the step over the header.
  if (LZDecodeBytes(Bytes(stream).subspan(LZHeaderSize)) != *data)
    return cmd.Fail(
        QStringLiteral("%1: the compressed stream does not expand to the file").arg(in));
  // Data that does not compress can come out larger than it went in, and Expand reads its input
  // under this same limit.
  if (stream.size() > ReleaseSizeLimit)
    return cmd.Fail(QStringLiteral("%1: the stream would be too large").arg(in));
  if (const int status = WriteWhole(cmd, out, stream); status != ExitOk) return status;
  Print(QStringLiteral("%1: %2 bytes, compressed from %3 bytes of %4")
            .arg(out, QString::number(stream.size()), QString::number(data->size()), in));
  return ExitOk;
}

// Checks the header against the file's length first, then decodes straight into the output while
// counting bytes. The output is committed after the count has matched the header, so each failure
// on the way returns without a Commit.
int Expand(const QStringList& arguments) {
  const TCommand cmd(QStringLiteral("expand"));
  QCommandLineParser parser;
  if (const auto done = cmd.Parse(parser, arguments, {}, ExpandUsage)) return *done;
  const QStringList files = parser.positionalArguments();
  if (const auto done = TakeFiles(cmd, files)) return *done;
  const QString& in = files[0];
  const QString& out = files[1];

  QString why;
  const auto stream = ReadPlainFile(in, ReleaseSizeLimit, &why);
  if (!stream) return cmd.Fail(in + why);
  const auto header = ParseLZHeader(Bytes(*stream));
  if (!header)
    return cmd.Fail(QStringLiteral("%1 is no image stream: it does not start with a stream "
                                   "header")
                        .arg(in));
  const qint64 coded = stream->size() - LZHeaderSize;
  // Equality catches both a cut stream and extra bytes at its end. With the 43-byte header, a
  // stream of 1043 bytes must give 1000 here.
  if (header->CompressedSize != coded)
    return cmd.Fail(QStringLiteral("%1 is damaged: %2 bytes of coded data, its header says %3")
                        .arg(in, QString::number(coded), QString::number(header->CompressedSize)));
  // A size of -1 would otherwise fall through to the comparison below, which would report "more
  // than -1 bytes".
  if (header->ExpandedSize < 0)
    return cmd.Fail(QStringLiteral("%1 is damaged: its header gives a negative size").arg(in));

  auto file = TSafeOutput::Open(out, DataMode, &why);
  if (!file) return cmd.Fail(QStringLiteral("cannot write %1%2").arg(out, why));
  bool written = true;
  std::int64_t produced = 0;
  try {
    // The block is counted and tested before it is written, so the output does not grow past the
    // promised size. With 1000 promised and 900 produced, a block of 200 makes 1100 and is thrown
    // out whole.
    TLZDecoder decoder([&](std::span<const std::uint8_t> block) {
      produced += static_cast<std::int64_t>(block.size());
      if (produced > header->ExpandedSize) throw TTooLong{};
      // After a failed write the decoding goes on without writing, which keeps the first reason in
      // `why`.
      if (written) written = file->Write(block.data(), block.size(), &why);
    });
    decoder.Feed(Bytes(*stream).subspan(LZHeaderSize));
    // Finish stays inside the try so that a block it hands to the sink is held to the same limit.
    decoder.Finish();
  } catch (const TTooLong&) {
  }
  // Comes before the size test, so that a failed write is not reported as a damaged stream.
  if (!written) return cmd.Fail(QStringLiteral("cannot write %1%2").arg(out, why));
  // Catches a short result as well as the one that stopped the decoder. With 1000 promised, 950
  // bytes are reported as 950, but an overrun as "more than 1000", because decoding ended before
  // the true size was known.
  if (produced != header->ExpandedSize)
    return cmd.Fail(
        QStringLiteral("%1 is damaged: it expands to %2%3 bytes, its header says %4")
            .arg(in, produced > header->ExpandedSize ? QStringLiteral("more than ") : QString(),
                 QString::number(produced > header->ExpandedSize ? header->ExpandedSize : produced),
                 QString::number(header->ExpandedSize)));
  // The expanded file carries the original's date, as the utility's own expansion does.
  if (const auto date = TimeFromFatDateTime(header->FileDate)) {
    // Set after the last write, since writing would move the time again, and before Commit, so a
    // failure here still leaves the output uncommitted.
    if (!file->SetModificationTime(*date, &why))
      return cmd.Fail(QStringLiteral("cannot write %1%2").arg(out, why));
  }
  if (!file->Commit(&why)) return cmd.Fail(QStringLiteral("cannot write %1%2").arg(out, why));
  // The name from the header is only shown; the output path comes from the command line.
  Print(QStringLiteral("%1: %2 bytes, expanded from %3 (%4)")
            .arg(out, QString::number(produced), in, QString::fromLatin1(header->FileName)));
  return ExitOk;
}
