#include "payload/Elf.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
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

class TReader {
 public:
  explicit TReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

  bool Has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= m_bytes.size() && length <= m_bytes.size() - offset;
  }
  std::uint64_t Get(std::uint64_t offset, int width) const {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | m_bytes[offset + std::uint64_t(i)];
    return value;
  }

 private:
  std::span<const std::uint8_t> m_bytes;
};

std::optional<std::int64_t> Refuse(QString* why, const char* reason) {
  if (why) *why = QString::fromLatin1(reason);
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> ElfImageEnd(std::span<const std::uint8_t> head, std::int64_t fileSize,
                                        QString* why) {
  const TReader r(head);
  if (!r.Has(0, 16) || std::memcmp(head.data(),
                                   "\x7f"
                                   "ELF",
                                   4) != 0)
    return Refuse(why, "is no ELF executable");
  const std::uint8_t elfClass = head[4];
  if (elfClass != ElfClass32 && elfClass != ElfClass64)
    return Refuse(why, "is an ELF file of an unknown class");
  if (head[5] != ElfLittleEndian) return Refuse(why, "is a big-endian ELF file");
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

namespace {

// How many leading bytes of the file hold the headers and their tables, read from the file
// header; 0 when `first` is no ELF file header.
std::int64_t HeadersLength(std::span<const std::uint8_t> first) {
  if (first.size() < 64 || std::memcmp(first.data(),
                                       "\x7f"
                                       "ELF",
                                       4) != 0)
    return 0;
  const bool wide = first[4] == ElfClass64;
  const TReader r(first);
  const int word = wide ? 8 : 4;
  const std::uint64_t phoff = r.Get(wide ? 32 : 28, word);
  const std::uint64_t shoff = r.Get(wide ? 40 : 32, word);
  const std::uint64_t phtable = r.Get(wide ? 54 : 42, 2) * r.Get(wide ? 56 : 44, 2);
  const std::uint64_t shtable = r.Get(wide ? 58 : 46, 2) * r.Get(wide ? 60 : 48, 2);
  // Offsets are 64-bit: keep the sum from wrapping on a damaged header.
  constexpr std::uint64_t Limit = std::uint64_t(1) << 48;
  if (phoff > Limit || shoff > Limit) return 0;
  return static_cast<std::int64_t>(std::max<std::uint64_t>({64, phoff + phtable, shoff + shtable}));
}

std::vector<std::uint8_t> ReadHead(TFile& file, std::size_t length) {
  std::vector<std::uint8_t> head(length);
  std::size_t have = 0;
  if (file.Seek(0, SEEK_SET)) {
    while (have < length) {
      const std::size_t n = file.Read(head.data() + have, length - have);
      if (n == 0) break;
      have += n;
    }
  }
  head.resize(have);
  return head;
}

}  // namespace

std::optional<std::int64_t> ElfImageEnd(TFile& file, QString* why) {
  const std::int64_t size = file.Size();
  std::vector<std::uint8_t> head = ReadHead(file, 64);
  const std::int64_t want = HeadersLength(head);
  if (want > std::int64_t(head.size()) && want <= size)
    head = ReadHead(file, static_cast<std::size_t>(want));
  return ElfImageEnd(head, size, why);
}
