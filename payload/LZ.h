#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

class TFile;

// The compressed image streams: a 43-byte header, then LZ-coded data with a 4,096-byte ring
// (zero-filled, write index 4,078), references of 3 to 18 bytes, and flag bytes announcing
// eight items each, least significant bit first (1 = literal byte, 0 = two-byte reference).

class EZarkoLZError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EZarkoLZCompress : public EZarkoLZError {
 public:
  using EZarkoLZError::EZarkoLZError;
};

class EZarkoLZDebug : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char LZInitialisationFailed[] = "LZ-Initialisation failed";
inline constexpr char LZInvalidParameters[] = "Invalid parameters to LZ function";
inline constexpr char LZSameFile[] = "File %s specified for both Input and Output";
inline constexpr char LZHeaderNameNotPlain[] =
    "The stream header names no plain file name for the output";
inline constexpr char LZNegativeCopy[] = "Negative copy-length passed to MyFCopy";
inline constexpr char LZReadBeyondEnd[] = "Read beyond end of file";
inline constexpr int LZReadBeyondEndCode = 100;

inline constexpr int LZHeaderSize = 43;
inline constexpr int LZRingSize = 4096;
inline constexpr int LZMaxMatch = 18;
inline constexpr int LZMinMatch = 3;
inline constexpr int LZStartIndex = LZRingSize - LZMaxMatch;  // 4,078
inline constexpr std::size_t LZBufferSize = 32000;

struct TLZHeader {
  QByteArray FileName;  // at most 12 characters, not empty in a valid header
  std::int32_t ExpandedSize = 0;
  std::int32_t CompressedSize = 0;
  std::uint32_t FileDate = 0;  // FAT packed local date and time
  QByteArray Version;          // at most 8 characters
};

// The header when `bytes` starts with a valid one: at least 43 bytes, a non-empty file name
// and the signature (length byte 8, "aZarkoM#") at offset 34.
std::optional<TLZHeader> ParseLZHeader(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, LZHeaderSize> EncodeLZHeader(const TLZHeader& header);

// True when the open file starts with a valid header; its read position is kept.
bool ReadLZHeader(TFile& file, TLZHeader* header = nullptr);

// The expander's core: takes the coded data (what follows the header) in pieces of any size
// and hands the output on in blocks of about 32,000 bytes. Holds the last 4,096 output bytes
// in front of its output buffer, so a reference is a plain copy from behind the write point.
class TLZDecoder {
 public:
  using TSink = std::function<void(std::span<const std::uint8_t>)>;
  explicit TLZDecoder(TSink sink);
  void Feed(std::span<const std::uint8_t> coded);
  // Hands on what remains; a group or reference cut off by the end of the data is dropped.
  void Finish();
  std::int64_t Produced() const { return m_flushed + static_cast<std::int64_t>(m_pos - History); }

 private:
  static constexpr std::size_t History = LZRingSize;
  static constexpr std::size_t Slack = 64;
  void Flush();
  void Copy(unsigned b1, unsigned b2);

  TSink m_sink;
  std::unique_ptr<std::uint8_t[]> m_window;  // History + LZBufferSize + Slack
  std::size_t m_pos = History;
  std::uint32_t m_ringBase = LZStartIndex;  // ring index = (m_ringBase + m_pos) mod 4,096
  std::int64_t m_flushed = 0;
  std::uint32_t m_flags = 1;  // remaining flag bits above a marker bit
  int m_pendingFirst = -1;    // the first byte of a reference whose second is still to come
};

// Decodes coded data held in memory (tests, htpack).
QByteArray LZDecodeBytes(std::span<const std::uint8_t> coded);

// How the encoder chooses between literals and references: Optimal finds the cheapest coding
// for the given matches; Greedy always takes the longest match, the yardstick it is measured
// against.
enum class TLZParse { Optimal, Greedy };
QByteArray LZEncodeBytes(std::span<const std::uint8_t> data, TLZParse parse = TLZParse::Optimal);

// A whole stream (header and coded data) for `data`.
QByteArray LZCompressBytes(std::span<const std::uint8_t> data, TLZHeader header);

struct TLZReportRec {
  QByteArray Version;
  std::int32_t CompressedSize = 0;
  std::int32_t ExpandedSize = 0;
  std::uint32_t FileDate = 0;
  QString OutputName;
};

// Asked before an existing output file is replaced: false keeps it and ends the call.
using TLZQueryProc = std::function<bool(const QString& outputName)>;
// Told -1 when the output is created, each block's byte count, and -2 at the end.
using TLZReportProc = std::function<void(const TLZReportRec& report, std::int64_t count)>;

// Copies `count` bytes (-1: up to the end of the source) in blocks of 32,000 and returns the
// number copied. A fixed count that the source cannot fill raises EInOutError code 100.
std::int64_t MyFCopy(TFile& source, TFile& target, std::int64_t count, bool reportOnWrite,
                     const TLZReportProc& report = {}, const TLZReportRec& record = {});

// Expands InputName into OutputName, or copies it unchanged when it has no valid header.
// The output's last-write time becomes the header's FileDate (the input's own for a copy).
std::int64_t LZDecompressFile(const QString& inputName, const QString& outputName,
                              const TLZQueryProc& query, const TLZReportProc& report);

class LZObj {
 public:
  LZObj(const QString& inputName, const QString& outputName)
      : InputName(inputName), OutputName(outputName) {}
  virtual ~LZObj();

  // Bytes written, header included; an input that already is a stream is copied unchanged.
  virtual std::int32_t Compress();
  // Bytes written; -100 when InputName is empty. With OutputName empty the output is named
  // after the header's FileName, in the input's folder; a FileName that is no plain file name
  // (a folder part, "." or "..", a control character) raises EZarkoLZCompress.
  virtual std::int32_t Decompress();

  TLZQueryProc QueryProc;
  TLZReportProc ReportProc;
  QString InputName;
  QString OutputName;
};
