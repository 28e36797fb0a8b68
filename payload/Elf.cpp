#include "payload/Elf.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "payload/FileIo.h"

namespace {

constexpr std::uint8_t ElfClass32 = 1;
constexpr std::uint8_t ElfClass64 = 2;
constexpr std::uint8_t ElfLittleEndian = 1;
constexpr std::uint16_t TypeExecutable = 2;
constexpr std::uint16_t TypeShared = 3;  // position-independent executables
constexpr std::uint32_t SectionNoBits = 8;
// The section header table never needs more; a larger count is a damaged header.
constexpr std::uint32_t MaxTableEntries = 65535;

// The bytes of a program file that the headers are read from: its start, or only the pieces
// that hold the file header and the two tables, of a file whose first `limit` bytes may be
// asked for.
class TReader {
 public:
  struct TPiece {
    std::uint64_t Offset = 0;
    std::span<const std::uint8_t> Bytes;
  };

  explicit TReader(std::span<const std::uint8_t> bytes) : m_limit(bytes.size()) {
    m_pieces.push_back({0, bytes});
  }
  TReader(std::uint64_t limit, std::vector<TPiece> pieces)
      : m_limit(limit), m_pieces(std::move(pieces)) {}

  bool Has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= m_limit && length <= m_limit - offset;
  }
  // Only what a header or a table entry holds is ever asked for, and those pieces are there.
  std::uint64_t Get(std::uint64_t offset, int width) const {
    for (const TPiece& piece : m_pieces) {
      if (offset < piece.Offset || offset - piece.Offset > piece.Bytes.size() ||
          std::uint64_t(width) > piece.Bytes.size() - (offset - piece.Offset))
        continue;
      std::uint64_t value = 0;
      for (int i = width - 1; i >= 0; --i)
        value = value << 8 | piece.Bytes[offset - piece.Offset + std::uint64_t(i)];
      return value;
    }
    return 0;
  }

 private:
  std::uint64_t m_limit = 0;
  std::vector<TPiece> m_pieces;
};

std::optional<std::int64_t> Refuse(QString* why, const char* reason) {
  if (why) *why = QString::fromLatin1(reason);
  return std::nullopt;
}

constexpr std::uint32_t ElfMagic = 0x464c457f;  // "\x7f" "ELF", read as a little-endian word

std::optional<std::int64_t> ImageEnd(const TReader& r, std::int64_t fileSize, QString* why) {
  if (!r.Has(0, 16) || r.Get(0, 4) != ElfMagic) return Refuse(why, "is no ELF executable");
  const auto elfClass = static_cast<std::uint8_t>(r.Get(4, 1));
  if (elfClass != ElfClass32 && elfClass != ElfClass64)
    return Refuse(why, "is an ELF file of an unknown class");
  if (r.Get(5, 1) != ElfLittleEndian) return Refuse(why, "is a big-endian ELF file");
  const bool wide = elfClass == ElfClass64;
  const int word = wide ? 8 : 4;
  const std::uint64_t headerSize = wide ? 64 : 52;
  if (!r.Has(0, headerSize)) return Refuse(why, "is cut short inside its ELF header");

  const auto type = static_cast<std::uint16_t>(r.Get(16, 2));
  if (type != TypeExecutable && type != TypeShared) return Refuse(why, "is no ELF executable");
  const std::uint64_t phoff = r.Get(wide ? 32 : 28, word);
  const std::uint64_t shoff = r.Get(wide ? 40 : 32, word);
  const std::uint64_t phentsize = r.Get(wide ? 54 : 42, 2);
  const std::uint64_t phnum = r.Get(wide ? 56 : 44, 2);
  const std::uint64_t shentsize = r.Get(wide ? 58 : 46, 2);
  const std::uint64_t shnum = r.Get(wide ? 60 : 48, 2);
  if (phnum == 0) return Refuse(why, "is an ELF file without program headers");
  if (phnum > MaxTableEntries || shnum > MaxTableEntries || phentsize < (wide ? 56u : 32u) ||
      (shnum > 0 && shentsize < (wide ? 64u : 40u)))
    return Refuse(why, "has damaged ELF headers");

  std::uint64_t end = headerSize;
  const auto reach = [&](std::uint64_t offset, std::uint64_t length) -> bool {
    if (offset > std::uint64_t(fileSize) || length > std::uint64_t(fileSize) - offset) return false;
    end = std::max(end, offset + length);
    return true;
  };
  if (!reach(phoff, phnum * phentsize) || !r.Has(phoff, phnum * phentsize))
    return Refuse(why, "has its program headers outside the file");
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::uint64_t at = phoff + i * phentsize;
    const std::uint64_t offset = r.Get(at + (wide ? 8 : 4), word);
    const std::uint64_t filesz = r.Get(at + (wide ? 32 : 16), word);
    if (!reach(offset, filesz)) return Refuse(why, "has a segment outside the file");
  }
  if (shnum > 0) {
    if (!reach(shoff, shnum * shentsize) || !r.Has(shoff, shnum * shentsize))
      return Refuse(why, "has its section headers outside the file");
    for (std::uint64_t i = 0; i < shnum; ++i) {
      const std::uint64_t at = shoff + i * shentsize;
      if (r.Get(at + 4, 4) == SectionNoBits) continue;
      const std::uint64_t offset = r.Get(at + (wide ? 24 : 16), word);
      const std::uint64_t size = r.Get(at + (wide ? 32 : 20), word);
      if (!reach(offset, size)) return Refuse(why, "has a section outside the file");
    }
  }
  return static_cast<std::int64_t>(end);
}

// Where the two tables lie, read from the file header: offset and length of each.
struct TTables {
  std::uint64_t ProgramOffset = 0;
  std::uint64_t ProgramLength = 0;
  std::uint64_t SectionOffset = 0;
  std::uint64_t SectionLength = 0;
};

// The tables named by `first`, the file header; empty when it is no ELF file header or names
// offsets no file reaches.
std::optional<TTables> Tables(std::span<const std::uint8_t> first) {
  if (first.size() < 64 || std::memcmp(first.data(),
                                       "\x7f"
                                       "ELF",
                                       4) != 0)
    return std::nullopt;
  const bool wide = first[4] == ElfClass64;
  const TReader r(first);
  const int word = wide ? 8 : 4;
  TTables tables;
  tables.ProgramOffset = r.Get(wide ? 32 : 28, word);
  tables.SectionOffset = r.Get(wide ? 40 : 32, word);
  tables.ProgramLength = r.Get(wide ? 54 : 42, 2) * r.Get(wide ? 56 : 44, 2);
  tables.SectionLength = r.Get(wide ? 58 : 46, 2) * r.Get(wide ? 60 : 48, 2);
  // Offsets are 64-bit: keep the sums from wrapping on a damaged header.
  constexpr std::uint64_t Limit = std::uint64_t(1) << 48;
  if (tables.ProgramOffset > Limit || tables.SectionOffset > Limit) return std::nullopt;
  return tables;
}

// Up to `length` bytes from `offset`; fewer where the file ends first.
std::vector<std::uint8_t> ReadRange(TFile& file, std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  std::size_t have = 0;
  if (file.Seek(static_cast<std::int64_t>(offset), SEEK_SET)) {
    while (have < length) {
      const std::size_t n = file.Read(bytes.data() + have, length - have);
      if (n == 0) break;
      have += n;
    }
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace

std::optional<std::int64_t> ElfImageEnd(std::span<const std::uint8_t> head, std::int64_t fileSize,
                                        QString* why) {
  return ImageEnd(TReader(head), fileSize, why);
}

std::optional<std::int64_t> ElfImageEnd(TFile& file, QString* why) {
  const std::int64_t size = file.Size();
  const std::vector<std::uint8_t> head = ReadRange(file, 0, 64);
  const std::optional<TTables> tables = Tables(head);
  if (!tables) return ImageEnd(TReader(head), size, why);
  const std::uint64_t want =
      std::max<std::uint64_t>({64, tables->ProgramOffset + tables->ProgramLength,
                               tables->SectionOffset + tables->SectionLength});
  // Tables that the file cannot hold are refused as lying outside it, from the header alone.
  if (want > std::uint64_t(size)) return ImageEnd(TReader(head), size, why);
  // The tables alone are read: the program between them is no business of the headers'.
  const std::vector<std::uint8_t> program =
      ReadRange(file, tables->ProgramOffset, tables->ProgramLength);
  const std::vector<std::uint8_t> sections =
      ReadRange(file, tables->SectionOffset, tables->SectionLength);
  const bool whole =
      program.size() == tables->ProgramLength && sections.size() == tables->SectionLength;
  return ImageEnd(
      TReader(whole ? want : head.size(),
              {{0, head}, {tables->ProgramOffset, program}, {tables->SectionOffset, sections}}),
      size, why);
}
