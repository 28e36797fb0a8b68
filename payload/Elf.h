#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <span>

// A release sits behind the executable image of its program file. Where that image ends is
// read from the ELF headers: the furthest of the file header, the program header table, the
// section header table, every segment's file bytes and every section's file bytes. Whatever
// lies behind that point is no part of the executable, and a strip tool drops it.
//
// `head` holds the start of the program file (at least the bytes the headers and tables
// occupy); `fileSize` is the whole file's size. Empty, with the reason in `why`, when the
// file is no ELF executable of this machine's byte order or its tables lie outside the file.
std::optional<std::int64_t> ElfImageEnd(std::span<const std::uint8_t> head, std::int64_t fileSize,
                                        QString* why = nullptr);

// How many leading bytes of the file hold the ELF headers and their tables, read from the
// file header (`first`, at least 64 bytes); 0 when it is no ELF file header.
std::int64_t ElfHeadersLength(std::span<const std::uint8_t> first);

// As above, reading the headers from the file at `path`.
std::optional<std::int64_t> ElfImageEnd(const QString& path, QString* why = nullptr);
