#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <span>

class TFile;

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

// As above, reading the headers from an open file (its position is moved).
std::optional<std::int64_t> ElfImageEnd(TFile& file, QString* why = nullptr);
