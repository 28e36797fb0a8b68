#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The expander's decoding written the plain way, one byte at a time through a 4,096-byte
// ring: what the optimised decoder must produce for any coded data.
inline std::vector<std::uint8_t> ReferenceLZDecode(std::span<const std::uint8_t> coded) {
  std::array<std::uint8_t, 4096> ring{};
  std::size_t r = 4078;
  std::vector<std::uint8_t> out;
  std::size_t in = 0;
  unsigned flags = 0;
  int bitsLeft = 0;
  const auto put = [&](std::uint8_t byte) {
    out.push_back(byte);
    ring[r] = byte;
    r = (r + 1) % ring.size();
  };
  for (;;) {
    if (bitsLeft == 0) {
      if (in == coded.size()) break;
      flags = coded[in++];
      bitsLeft = 8;
    }
    const bool literal = flags & 1;
    flags >>= 1;
    --bitsLeft;
    if (in == coded.size()) break;
    const std::uint8_t b1 = coded[in++];
    if (literal) {
      put(b1);
      continue;
    }
    if (in == coded.size()) break;
    const std::uint8_t b2 = coded[in++];
    const std::size_t position = b1 + (b2 / 16) * 256;
    const std::size_t length = b2 % 16 + 3;
    for (std::size_t k = 0; k < length; ++k) put(ring[(position + k) % ring.size()]);
  }
  return out;
}
