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

// The bytes of a program file that its headers are read from: the whole file, or only the
// pieces that hold the file header and the two tables. A range is there when one piece holds
// all of it.
class TReader {
 public:
  struct TPiece {
    std::uint64_t Offset = 0;
    std::span<const std::uint8_t> Bytes;
  };

  explicit TReader(std::span<const std::uint8_t> bytes) : m_pieces{{0, bytes}} {}
  explicit TReader(std::vector<TPiece> pieces) : m_pieces(std::move(pieces)) {}

  bool Has(std::uint64_t offset, std::uint64_t length) const {
    return Holding(offset, length) != nullptr;
  }
  // 0 for bytes that are not there; only ranges found there are asked for.
  std::uint64_t Get(std::uint64_t offset, int width) const {
    const TPiece* piece = Holding(offset, std::uint64_t(width));
    if (piece == nullptr) return 0;
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
      value = value << 8 | piece->Bytes[offset - piece->Offset + std::uint64_t(i)];
    return value;
  }

 private:
  const TPiece* Holding(std::uint64_t offset, std::uint64_t length) const {
    for (const TPiece& piece : m_pieces) {
      if (offset >= piece.Offset && offset - piece.Offset <= piece.Bytes.size() &&
          length <= piece.Bytes.size() - (offset - piece.Offset))
        return &piece;
    }
    return nullptr;
  }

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

// Where the two tables lie, as the file header names them: offset and length of each.
struct TTables {
  std::uint64_t ProgramOffset = 0;
  std::uint64_t ProgramLength = 0;
  std::uint64_t SectionOffset = 0;
  std::uint64_t SectionLength = 0;
};

// The tables named by `head`, the file's first bytes; empty when they hold no ELF file header.
std::optional<TTables> Tables(std::span<const std::uint8_t> head) {
  if (head.size() < 64 || std::memcmp(head.data(),
                                      "\x7f"
                                      "ELF",
                                      4) != 0)
    return std::nullopt;
  const bool wide = head[4] == ElfClass64;
  const TReader r(head);
  const int word = wide ? 8 : 4;
  TTables tables;
  tables.ProgramOffset = r.Get(wide ? 32 : 28, word);
  tables.SectionOffset = r.Get(wide ? 40 : 32, word);
  tables.ProgramLength = r.Get(wide ? 54 : 42, 2) * r.Get(wide ? 56 : 44, 2);
  tables.SectionLength = r.Get(wide ? 58 : 46, 2) * r.Get(wide ? 60 : 48, 2);
  return tables;
}

// The `length` bytes at `offset` when the file holds all of them; else none.
std::vector<std::uint8_t> ReadRange(TFile& file, std::int64_t size, std::uint64_t offset,
                                    std::uint64_t length) {
  if (offset > std::uint64_t(size) || length > std::uint64_t(size) - offset) return {};
  std::vector<std::uint8_t> bytes(length);
  std::size_t have = 0;
  if (file.Seek(static_cast<std::int64_t>(offset), SEEK_SET)) {
    while (have < length) {
      const std::size_t n = file.Read(bytes.data() + have, length - have);
      if (n == 0) break;
      have += n;
    }
  }
  bytes.resize(have == length ? have : 0);
  return bytes;
}

}  // namespace

std::optional<std::int64_t> ElfImageEnd(std::span<const std::uint8_t> head, std::int64_t fileSize,
                                        QString* why) {
  return ImageEnd(TReader(head), fileSize, why);
}

// Reads the file header and the two tables alone: the program between them is no business of
// the headers', and a check of the release should not read it.
std::optional<std::int64_t> ElfImageEnd(TFile& file, QString* why) {
  const std::int64_t size = file.Size();
  const std::vector<std::uint8_t> head =
      ReadRange(file, size, 0, std::uint64_t(std::min<std::int64_t>(size, 64)));
  const std::optional<TTables> tables = Tables(head);
  if (!tables) return ImageEnd(TReader(head), size, why);
  const std::vector<std::uint8_t> program =
      ReadRange(file, size, tables->ProgramOffset, tables->ProgramLength);
  const std::vector<std::uint8_t> sections =
      ReadRange(file, size, tables->SectionOffset, tables->SectionLength);
  return ImageEnd(
      TReader({{0, head}, {tables->ProgramOffset, program}, {tables->SectionOffset, sections}}),
      size, why);
}
