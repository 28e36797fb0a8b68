/*
 * Packs and expands image streams in memory and between files. Packing finds the longest match at
 * each position, picks literals and references from them, writes the items behind flag bytes and
 * puts a header in front. Expanding checks the header, then feeds coded pieces to a decoder that
 * carries its state from one piece to the next and passes finished blocks to a sink. Both
 * directions must agree on the zero-filled ring and its starting write index, because a reference
 * stores an absolute ring position and not a distance. The file functions choose between coding
 * and plain copying by whether the input starts with a valid header.
 */
#include "payload/LZ.h"

#include <fcntl.h>

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "messages/Codepage.h"
#include "messages/Diagnostics.h"
#include "messages/Errors.h"
#include "payload/FileIo.h"

namespace {

// The offsets add up from the field sizes: name 1 + 12 bytes, three 32-bit numbers 12, version 1 +
// 8, which gives 34; the nine signature bytes then end the header at 43.
constexpr int SignatureOffset = 34;
constexpr std::uint8_t Signature[9] = {8, 'a', 'Z', 'a', 'r', 'k', 'o', 'M', '#'};
constexpr int FileNameCapacity = 12;
constexpr int VersionCapacity = 8;
constexpr char NoVersion[] = "0";

// Buffers come from the heap so that a shortage shows as the unit's own error.
std::unique_ptr<std::uint8_t[]> Obtain(std::size_t size) {
  // The bytes are left unset, so a caller must write before it reads; TLZDecoder zeroes its
  // history part itself for that reason.
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[size]);
  if (!buffer) throw EZarkoLZError(LZInitialisationFailed);
  return buffer;
}

// Least significant byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02
// 01.
void PutInt32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetInt32(const std::uint8_t* at) {
  // The top byte is widened to unsigned before the shift, since a value of 128 or more shifted by
  // 24 would not fit a signed int.
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Stores a length byte and then the characters, cutting text longer than the capacity. The bytes
// behind a short text are not touched; EncodeLZHeader starts from a zeroed array, so they come out
// as zeros.
void PutText(std::uint8_t* at, const QByteArray& text, int capacity) {
  const int length = std::min<int>(int(text.size()), capacity);
  at[0] = static_cast<std::uint8_t>(length);
  std::memcpy(at + 1, text.constData(), static_cast<std::size_t>(length));
}

// The stored length is held to the capacity, so a length byte of 200 in the name field still
// yields 12 characters and the read stays inside the field.
QByteArray GetText(const std::uint8_t* at, int capacity) {
  return QByteArray(reinterpret_cast<const char*>(at) + 1, std::min<int>(at[0], capacity));
}

// Makes two spellings of one path comparable: relative names are resolved against the current
// folder, and "." and ".." parts are folded away.
QString FullPath(const QString& name) {
  return QDir::cleanPath(QFileInfo(name).absoluteFilePath());
}

// Reads until `count` bytes or the end of the file.
std::size_t ReadFully(TFile& file, std::uint8_t* buffer, std::size_t count) {
  // A read that returns less than asked is not taken as the end; only a read of zero bytes is. The
  // caller recognises a short file by a result below `count`.
  std::size_t have = 0;
  while (have < count) {
    const std::size_t n = file.Read(buffer + have, count - have);
    if (n == 0) break;
    have += n;
  }
  return have;
}

// Must run before the output is created, because the input is still to be read at that point.
// Names that differ only in case count as the same file, so "A.hex" and "a.HEX" are refused.
void CheckDistinct(const QString& inputName, const QString& outputName) {
  if (inputName.isEmpty() || outputName.isEmpty()) throw EZarkoLZCompress(LZInvalidParameters);
  const QString input = FullPath(inputName);
  if (input.compare(FullPath(outputName), Qt::CaseInsensitive) == 0)
    throw EZarkoLZCompress(QString::fromLatin1(LZSameFile).replace("%s", input).toStdString());
}

// A name of one file in a folder: no folder part (neither "/" nor the "\\" of the streams'
// home platform), not "." or "..", no control characters.
bool IsPlainFileName(const QString& name) {
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
  for (const QChar c : name) {
    if (c == QLatin1Char('/') || c == QLatin1Char('\\') || IsControlCharacter(c)) return false;
  }
  return true;
}

// ---- match finding and parsing ----

constexpr int HashBits = 15;

// Multiplies the three bytes, taken as a 24-bit key, and keeps the top 15 bits as the table index.
// Different triples can share an index, so FindMatches compares the bytes themselves.
unsigned Hash3(const std::uint8_t* p) {
  const std::uint32_t key = static_cast<std::uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
  return (key * 0x9E3779B1U) >> (32 - HashBits);
}

struct TMatches {
  std::vector<std::uint8_t> Length;     // longest match at each input position (0: none)
  std::vector<std::uint16_t> Distance;  // 1 to 4,096 bytes back
};

// The longest match at every position, searched over the whole ring: the 4,096 bytes before
// it, where bytes before the start of the data are the ring's initial zeros.
TMatches FindMatches(std::span<const std::uint8_t> data) {
  constexpr std::size_t Prefix = LZRingSize;
  const std::size_t n = data.size();
  // The zeros in front play the part of the decoder's initial ring. The ones behind let Hash3 read
  // its three bytes at the last data positions without leaving the buffer.
  std::vector<std::uint8_t> buffer(Prefix + n + LZMaxMatch, 0);
  std::copy(data.begin(), data.end(), buffer.begin() + Prefix);
  const std::uint8_t* b = buffer.data();
  const std::size_t end = Prefix + n;

  // `head` holds the newest position for each hash and `prev` links each position to the next
  // older one with the same hash; -1 ends a chain.
  std::vector<std::int32_t> head(std::size_t(1) << HashBits, -1);
  std::vector<std::int32_t> prev(end, -1);
  const auto insert = [&](std::size_t k) {
    const unsigned h = Hash3(b + k);
    prev[k] = head[h];
    head[h] = static_cast<std::int32_t>(k);
  };
  // The zeros in front of the data: a few positions at the boundary cover every distinct
  // match that starts in them.
  for (std::size_t k = Prefix - 2 * LZMaxMatch; k < Prefix; ++k) insert(k);

  TMatches matches;
  matches.Length.assign(n, 0);
  matches.Distance.assign(n, 0);
  for (std::size_t k = Prefix; k < end; ++k) {
    // A match may not run past the data, so the last two positions can only become literals.
    const std::size_t limit = std::min<std::size_t>(LZMaxMatch, end - k);
    if (limit >= LZMinMatch) {
      std::size_t best = LZMinMatch - 1;
      std::size_t bestDistance = 0;
      // Chains run from near to far, so the first candidate more than 4,096 bytes back ends the
      // search. As only a longer match replaces the best one, the nearest of equally long matches
      // wins.
      for (std::int32_t c = head[Hash3(b + k)]; c >= 0 && k - std::size_t(c) <= LZRingSize;
           c = prev[c]) {
        const std::uint8_t* cand = b + c;
        const std::uint8_t* here = b + k;
        // A candidate that differs at offset `best` cannot beat the current length, so it is
        // dropped before the full comparison. The index stays inside the data because the search
        // stops as soon as `best` reaches `limit`.
        if (cand[best] != here[best] || cand[0] != here[0]) continue;
        std::size_t len = 0;
        while (len < limit && cand[len] == here[len]) ++len;
        if (len > best) {
          best = len;
          bestDistance = k - std::size_t(c);
          if (len == limit) break;
        }
      }
      if (bestDistance != 0) {
        matches.Length[k - Prefix] = static_cast<std::uint8_t>(best);
        matches.Distance[k - Prefix] = static_cast<std::uint16_t>(bestDistance);
      }
    }
    // Inserted only after the search, otherwise the position would find itself at distance 0.
    // Positions too close to the end to start a match are inserted as well, which the padding
    // allows.
    insert(k);
  }
  return matches;
}

// Builds the coded bytes item by item. A flag byte has to stand before the eight items it
// describes, so it is appended as zero and its bits are set in place as the items arrive.
class TCodeWriter {
 public:
  explicit TCodeWriter(std::size_t reserve) { m_out.reserve(static_cast<qsizetype>(reserve)); }
  void Literal(std::uint8_t byte) {
    Item(true);
    m_out.append(static_cast<char>(byte));
  }
  void Reference(std::size_t position, std::size_t distance, std::size_t length) {
    Item(false);
    // Turns a distance into a ring position. At position 0 with distance 1 this is 4,077 (0xFED);
    // with length 4 the bytes become ED and F1. When the distance exceeds the sum before it, the
    // unsigned wrap is harmless, as the mask keeps the low 12 bits.
    const std::size_t ring = (LZStartIndex + position - distance) & (LZRingSize - 1);
    m_out.append(static_cast<char>(ring & 0xFF));
    m_out.append(static_cast<char>((ring >> 4 & 0xF0) | (length - LZMinMatch)));
  }
  QByteArray Take() { return std::move(m_out); }

 private:
  // Must be called before the item's own bytes are appended, so that a new flag byte lands in
  // front of them. `m_bit` starts at 8, which makes the first item open a group.
  void Item(bool literal) {
    if (m_bit == 8) {
      m_flagAt = m_out.size();
      m_out.append('\0');
      m_bit = 0;
    }
    if (literal) m_out[m_flagAt] = static_cast<char>(m_out[m_flagAt] | 1 << m_bit);
    ++m_bit;
  }
  QByteArray m_out;
  qsizetype m_flagAt = 0;
  int m_bit = 8;
};

}  // namespace

// ---- header ----

std::optional<TLZHeader> ParseLZHeader(std::span<const std::uint8_t> bytes) {
  // The size test comes first because the reads below use fixed offsets up to byte 42.
  if (bytes.size() < LZHeaderSize || bytes[0] == 0) return std::nullopt;
  if (!std::equal(std::begin(Signature), std::end(Signature), bytes.begin() + SignatureOffset))
    return std::nullopt;
  TLZHeader header;
  header.FileName = GetText(bytes.data(), FileNameCapacity);
  header.ExpandedSize = static_cast<std::int32_t>(GetInt32(bytes.data() + 13));
  header.CompressedSize = static_cast<std::int32_t>(GetInt32(bytes.data() + 17));
  header.FileDate = GetInt32(bytes.data() + 21);
  header.Version = GetText(bytes.data() + 25, VersionCapacity);
  return header;
}

std::array<std::uint8_t, LZHeaderSize> EncodeLZHeader(const TLZHeader& header) {
  std::array<std::uint8_t, LZHeaderSize> bytes{};
  PutText(bytes.data(), header.FileName, FileNameCapacity);
  PutInt32(bytes.data() + 13, static_cast<std::uint32_t>(header.ExpandedSize));
  PutInt32(bytes.data() + 17, static_cast<std::uint32_t>(header.CompressedSize));
  PutInt32(bytes.data() + 21, header.FileDate);
  PutText(bytes.data() + 25, header.Version, VersionCapacity);
  std::copy(std::begin(Signature), std::end(Signature), bytes.begin() + SignatureOffset);
  return bytes;
}

// Reads from the start of the file wherever its position was, then puts the position back.
// LZDecompressFile and Compress rely on this when they copy an input from its beginning. `header`
// is written only when the header is valid.
bool ReadLZHeader(TFile& file, TLZHeader* header) {
  const std::int64_t position = file.Position();
  std::array<std::uint8_t, LZHeaderSize> bytes{};
  file.Seek(0, SEEK_SET);
  const std::size_t got = ReadFully(file, bytes.data(), bytes.size());
  file.Seek(position, SEEK_SET);
  const auto parsed = ParseLZHeader(std::span(bytes.data(), got));
  if (parsed && header) *header = *parsed;
  return parsed.has_value();
}

// ---- decoder ----

TLZDecoder::TLZDecoder(TSink sink)
    : m_sink(std::move(sink)), m_window(Obtain(History + LZBufferSize + Slack)) {
  std::memset(m_window.get(), 0, History);
}

// Hands on the new output and moves the last 4,096 bytes to the front as history for later
// references. `m_ringBase` grows by the amount `m_pos` drops, so their sum, and with it the ring
// index, stays the same. The regions overlap when less than 4,096 bytes were produced, hence
// memmove.
void TLZDecoder::Flush() {
  std::uint8_t* w = m_window.get();
  const std::size_t produced = m_pos - History;
  if (produced == 0) return;
  m_sink(std::span<const std::uint8_t>(w + History, produced));
  std::memmove(w, w + m_pos - History, History);
  m_ringBase += static_cast<std::uint32_t>(produced);
  m_flushed += static_cast<std::int64_t>(produced);
  m_pos = History;
}

namespace {

// One reference at `pos` of the window. The ring position is absolute; its distance behind
// the write index is 1 to 4,096 (0 stands for 4,096: the byte the write index is about to
// replace). A copy may run into the bytes it produces itself.
inline std::size_t CopyReference(std::uint8_t* w, std::size_t pos, std::uint32_t ringBase,
                                 unsigned b1, unsigned b2) {
  // Undoes TCodeWriter::Reference: ED and F1 give ring position 0xFED and length 4. With the write
  // index at 4,078 the distance comes out as 1.
  const std::uint32_t ring = b1 | (b2 & 0xF0U) << 4;
  const std::size_t length = (b2 & 0x0FU) + LZMinMatch;
  const std::size_t distance =
      ((ringBase + static_cast<std::uint32_t>(pos) - ring - 1) & (LZRingSize - 1)) + 1;
  std::uint8_t* dst = w + pos;
  const std::uint8_t* src = dst - distance;
  if (distance >= 16) {
    // Copies all 18 possible bytes at once; the slack behind the buffer takes the excess.
    std::memcpy(dst, src, 16);
    // A separate step because at distance 16 or 17 these source bytes include ones the first copy
    // has just written. Bytes beyond `length` do no harm, since the returned position makes the
    // next item overwrite them.
    std::memcpy(dst + 16, src + 16, 2);
  } else {
    // Byte by byte, because a short distance repeats fresh output: distance 1 with length 18
    // writes the preceding byte 18 times.
    for (std::size_t i = 0; i < length; ++i) dst[i] = src[i];
  }
  return pos + length;
}

}  // namespace

void TLZDecoder::Copy(unsigned b1, unsigned b2) {
  m_pos = CopyReference(m_window.get(), m_pos, m_ringBase, b1, b2);
}

// Decodes one piece and keeps whatever is unfinished for the next. `flags` carries a marker above
// the eight flag bits: 0x100 | byte shifted right eight times leaves 1, which means that a new
// flag byte is due.
void TLZDecoder::Feed(std::span<const std::uint8_t> coded) {
  const std::uint8_t* in = coded.data();
  const std::uint8_t* const end = in + coded.size();
  constexpr std::size_t FlushAt = History + LZBufferSize;

  // Completes a reference whose first byte ended an earlier piece. Its flag bit was already
  // consumed there, so `m_flags` is left alone. An empty piece leaves it waiting.
  if (m_pendingFirst >= 0) {
    if (in == end) return;
    Copy(static_cast<unsigned>(m_pendingFirst), *in++);
    m_pendingFirst = -1;
    if (m_pos >= FlushAt) Flush();
  }

  std::uint8_t* const w = m_window.get();
  std::size_t pos = m_pos;
  std::uint32_t flags = m_flags;
  // While three bytes remain, a whole item (flag byte included) is at hand.
  while (end - in >= 3) {
    if (flags == 1) flags = 0x100U | *in++;
    if (flags & 1) {
      w[pos++] = *in++;
    } else {
      pos = CopyReference(w, pos, m_ringBase, in[0], in[1]);
      in += 2;
    }
    flags >>= 1;
    // Checked after each item, so an item starts below the limit and overshoots it by at most 17
    // bytes, which the slack absorbs. Flush works on `m_pos`, hence the store before it and the
    // reload after.
    if (pos >= FlushAt) {
      m_pos = pos;
      Flush();
      pos = m_pos;
    }
  }
  // The last one or two bytes of a piece, where an item may be cut at any byte. If the flag byte
  // comes last, its bits stay in `flags` and the next call goes on from them.
  while (in < end) {
    if (flags == 1) {
      flags = 0x100U | *in++;
      if (in == end) break;
    }
    const bool literal = flags & 1;
    flags >>= 1;
    if (literal) {
      w[pos++] = *in++;
    } else {
      const unsigned b1 = *in++;
      if (in == end) {
        m_pendingFirst = static_cast<int>(b1);
        break;
      }
      pos = CopyReference(w, pos, m_ringBase, b1, *in++);
    }
    if (pos >= FlushAt) {
      m_pos = pos;
      Flush();
      pos = m_pos;
    }
  }
  m_pos = pos;
  m_flags = flags;
}

void TLZDecoder::Finish() {
  m_pendingFirst = -1;
  Flush();
}

// Expects the coded data without its header; given a whole stream, it would decode the header
// bytes as items.
QByteArray LZDecodeBytes(std::span<const std::uint8_t> coded) {
  QByteArray out;
  TLZDecoder decoder([&out](std::span<const std::uint8_t> block) {
    out.append(reinterpret_cast<const char*>(block.data()), static_cast<qsizetype>(block.size()));
  });
  decoder.Feed(coded);
  decoder.Finish();
  return out;
}

// ---- encoder ----

QByteArray LZEncodeBytes(std::span<const std::uint8_t> data, TLZParse parse) {
  const std::size_t n = data.size();
  const TMatches matches = FindMatches(data);
  // Chosen length at each position: 0 codes a literal.
  std::vector<std::uint8_t> choice(n, 0);
  if (parse == TLZParse::Greedy) {
    for (std::size_t i = 0; i < n;) {
      // A length of 0 is both the mark for a literal and the case that advances by one byte.
      choice[i] = matches.Length[i];
      i += matches.Length[i] != 0 ? matches.Length[i] : 1;
    }
  } else {
    // Cheapest coding from each position to the end, in bits: a literal costs 9 (its flag bit
    // and byte), a reference 17. Any length from 3 up to the longest match is available at
    // the same distance.
    constexpr std::uint32_t LiteralBits = 9;
    constexpr std::uint32_t ReferenceBits = 17;
    std::vector<std::uint32_t> cost(n + 1, 0);
    // Runs backwards because the cost at `i` needs the costs of later positions. For "aaaa" the
    // costs from the end are 9, 18, 17 and 26: a literal, then a reference of length 3 at distance
    // 1, coded as 01 61 EE F0.
    for (std::size_t i = n; i-- > 0;) {
      std::uint32_t best = LiteralBits + cost[i + 1];
      std::uint8_t bestLength = 0;
      for (std::size_t len = LZMinMatch; len <= matches.Length[i]; ++len) {
        const std::uint32_t c = ReferenceBits + cost[i + len];
        // On a tie the reference wins over the literal and the longer reference over the shorter,
        // as lengths are tried in rising order.
        if (c <= best) {
          best = c;
          bestLength = static_cast<std::uint8_t>(len);
        }
      }
      cost[i] = best;
      choice[i] = bestLength;
    }
  }
  TCodeWriter writer(n / 2 + 64);
  for (std::size_t i = 0; i < n;) {
    if (choice[i] == 0) {
      writer.Literal(data[i]);
      ++i;
    } else {
      writer.Reference(i, matches.Distance[i], choice[i]);
      i += choice[i];
    }
  }
  return writer.Take();
}

// Fills in both sizes itself, replacing what the caller set. The caller supplies the name, which
// must not be empty, or ParseLZHeader will not recognise the stream.
QByteArray LZCompressBytes(std::span<const std::uint8_t> data, TLZHeader header) {
  const QByteArray coded = LZEncodeBytes(data);
  header.ExpandedSize = static_cast<std::int32_t>(data.size());
  header.CompressedSize = static_cast<std::int32_t>(coded.size());
  const auto head = EncodeLZHeader(header);
  QByteArray stream(reinterpret_cast<const char*>(head.data()), LZHeaderSize);
  stream.append(coded);
  return stream;
}

// ---- files ----

std::int64_t MyFCopy(TFile& source, TFile& target, std::int64_t count, bool reportOnWrite,
                     const TLZReportProc& report, const TLZReportRec& record) {
  if (count < -1) throw EZarkoLZDebug(LZNegativeCopy);
  const auto buffer = Obtain(LZBufferSize);
  std::int64_t copied = 0;
  for (;;) {
    std::size_t want = LZBufferSize;
    if (count >= 0) {
      if (copied == count) break;
      want = static_cast<std::size_t>(std::min<std::int64_t>(want, count - copied));
    }
    // With a fixed count a short read is retried until the block is full, so a shortfall really
    // means the end of the source. Without one, each read is passed on as it comes.
    const std::size_t got =
        count >= 0 ? ReadFully(source, buffer.get(), want) : source.Read(buffer.get(), want);
    // The short block is not written, but blocks copied before it remain in the target.
    if (count >= 0 && got < want) {
      Diagnose(QStringLiteral("htflash: %1: %2")
                   .arg(source.Path(), QString::fromLatin1(LZReadBeyondEnd)));
      throw EInOutError(LZReadBeyondEndCode, LZReadBeyondEnd);
    }
    if (got == 0) break;
    if (report && !reportOnWrite) report(record, static_cast<std::int64_t>(got));
    target.WriteAll(buffer.get(), got);
    if (report && reportOnWrite) report(record, static_cast<std::int64_t>(got));
    copied += static_cast<std::int64_t>(got);
  }
  return copied;
}

std::int64_t LZDecompressFile(const QString& inputName, const QString& outputName,
                              const TLZQueryProc& query, const TLZReportProc& report) {
  const auto input = Obtain(LZBufferSize);
  CheckDistinct(inputName, outputName);

  TFile source = TFile::OpenRead(inputName);
  const struct timespec inputTime = source.ModificationTime();
  TLZHeader header;
  const bool valid = ReadLZHeader(source, &header);

  TLZReportRec record;
  record.OutputName = outputName;
  if (valid) {
    record.Version = header.Version;
    record.CompressedSize = header.CompressedSize;
    record.ExpandedSize = header.ExpandedSize;
    record.FileDate = header.FileDate;
  }
  // Asked before the output is created, so a refusal leaves the existing file as it is, returns 0
  // and makes no report.
  if (query && QFileInfo::exists(outputName) && !query(outputName)) return 0;

  TFile target = TFile::Create(outputName);
  if (report) report(record, -1);

  // The output keeps the original's time, also when the expansion stops on an error.
  const auto finish = [&](bool quiet) {
    struct timespec time = inputTime;
    bool setTime = true;
    if (valid) {
      const auto fileDate = TimeFromFatDateTime(header.FileDate);
      // A packed date that does not convert leaves the output's time unset instead of failing the
      // expansion.
      setTime = fileDate.has_value();
      if (setTime) time = {*fileDate, 0};
    }
    try {
      // Set after the last block, since a later write would change the time again.
      if (setTime) target.SetModificationTime(time);
      target.Close();
    } catch (const EInOutError&) {
      // When another exception is already on its way, a failure here is swallowed so that the
      // first one reaches the caller. Otherwise it is thrown and the closing -2 is not reported.
      if (!quiet) throw;
    }
    if (report) report(record, -2);
  };

  std::int64_t written = 0;
  try {
    if (valid) {
      // ReadLZHeader put the position back to 0, so the header has to be skipped here; the plain
      // copy below needs that 0 to take the whole file.
      source.Seek(LZHeaderSize, SEEK_SET);
      TLZDecoder decoder([&](std::span<const std::uint8_t> block) {
        target.WriteAll(block.data(), block.size());
        if (report) report(record, static_cast<std::int64_t>(block.size()));
      });
      for (;;) {
        const std::size_t got = source.Read(input.get(), LZBufferSize);
        if (got == 0) break;
        decoder.Feed(std::span<const std::uint8_t>(input.get(), got));
      }
      decoder.Finish();
      written = decoder.Produced();
    } else {
      written = MyFCopy(source, target, -1, true, report, record);
    }
  } catch (...) {
    finish(true);
    throw;
  }
  finish(false);
  return written;
}

LZObj::~LZObj() {
  InputName.clear();
  OutputName.clear();
  QueryProc = nullptr;
  ReportProc = nullptr;
}

std::int32_t LZObj::Decompress() {
  // Without an output name the header is read here first, and LZDecompressFile then opens the
  // input again. If the input has no valid header, `output` stays empty and CheckDistinct raises
  // LZInvalidParameters.
  if (InputName.isEmpty()) return -100;
  QString output = OutputName;
  if (output.isEmpty()) {
    TLZHeader header;
    TFile source = TFile::OpenRead(InputName);
    if (ReadLZHeader(source, &header)) {
      // The stream comes from outside: its name may place the output in the input's folder
      // and nowhere else.
      const QString name = FromWindows1252(header.FileName);
      if (!IsPlainFileName(name))
        throw EZarkoLZCompress(QString::fromLatin1(LZHeaderNameNotPlain).toStdString());
      output = QFileInfo(InputName).dir().filePath(name);
    }
  }
  return static_cast<std::int32_t>(LZDecompressFile(InputName, output, QueryProc, ReportProc));
}

std::int32_t LZObj::Compress() {
  CheckDistinct(InputName, OutputName);
  TFile source = TFile::OpenRead(InputName);
  if (QueryProc && QFileInfo::exists(OutputName) && !QueryProc(OutputName)) return 0;
  // An input that is already a stream is not coded twice. The copy reports once per block, whereas
  // the coding path reports once with the total, and neither sends -1 or -2.
  if (ReadLZHeader(source)) {
    TFile target = TFile::Create(OutputName);
    const std::int64_t copied = MyFCopy(source, target, -1, true, ReportProc);
    target.Close();
    return static_cast<std::int32_t>(copied);
  }
  QByteArray data;
  data.resize(static_cast<qsizetype>(source.Size()));
  const std::size_t got = ReadFully(source, reinterpret_cast<std::uint8_t*>(data.data()),
                                    static_cast<std::size_t>(data.size()));
  // Drops the unfilled tail if the file delivered fewer bytes than its size promised.
  data.truncate(static_cast<qsizetype>(got));

  TLZHeader header;
  // Cut to the field's 12 bytes, extension included: "firmware-image.hex" is stored as
  // "firmware-ima", and Decompress uses that name when it is given none.
  header.FileName = QFileInfo(InputName).fileName().toLocal8Bit().left(FileNameCapacity);
  header.FileDate = FatDateTimeFromTime(source.ModificationTime().tv_sec);
  // Firmware images carry no version resource.
  header.Version = NoVersion;
  const QByteArray stream = LZCompressBytes(
      std::span(reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())),
      header);
  TFile target = TFile::Create(OutputName);
  target.WriteAll(stream.constData(), static_cast<std::size_t>(stream.size()));
  target.Close();
  if (ReportProc) ReportProc(TLZReportRec{}, stream.size());
  return static_cast<std::int32_t>(stream.size());
}
