// Makes the demo payload's inputs: two firmware-like Intel HEX images and the warning sound.
// Everything is computed from fixed seeds, so every build makes the same bytes.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int RecordBytes = 32;
// Size of the whole WAV file, header included: 27958 - 44 leaves 27914 samples, about 2.54 seconds
// at 11000 per second.
constexpr std::size_t SoundBytes = 27958;
constexpr int SampleRate = 11000;

// splitmix64: small, fast and the same on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : m_state(seed) {}
  std::uint64_t Next() {
    // The state moves by a fixed odd step and only the copy in z is mixed, so the state runs
    // through all 2^64 values before it repeats.
    std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be 0, as it is the divisor.
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }
  // Small indices are far more likely than large ones, as with the instructions of real code.
  std::uint32_t Skewed(std::uint32_t n) {
    // The top 53 bits divided by 2^53 give a u from 0 up to but not including 1, exact in a
    // double.
    const double u = static_cast<double>(Next() >> 11) / 9007199254740992.0;
    // Cubing u pushes it towards 0: with n = 160, every u below 0.5 lands under 160 * 0.125 = 20,
    // so half of the draws share the first 20 indices. The min guards against rounding up to n. n
    // must be at least 1, or n - 1 wraps.
    return std::min<std::uint32_t>(n - 1, static_cast<std::uint32_t>(n * u * u * u));
  }

 private:
  std::uint64_t m_state;
};

// Low byte first, so 0x1234 becomes 34 12. Bits above the lower 16 are dropped, which Put32 and
// the callers that pass wider values count on.
void Put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low half first as well: 0x11223344 is stored as 44 33 22 11.
void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, v);
  Put16(out, v >> 16);
}

// Adds nothing when the size is already a multiple of `to`, which must not be 0.
void Align(Bytes& out, std::size_t to, std::uint8_t fill) {
  while (out.size() % to != 0) out.push_back(fill);
}

// A firmware image of a made-up 32-bit controller: a vector table, functions built from a
// vocabulary of instruction words with their literal pools, lookup tables, the modem's texts,
// and erased flash (0xFF) between sections.
class FirmwareBuilder {
 public:
  // The word tables are drawn before any section, from the same generator that the sections use
  // later. One more draw, or another order of the builder's calls, therefore changes the random
  // content that follows.
  FirmwareBuilder(std::uint64_t seed, std::uint32_t base) : m_random(seed), m_base(base) {
    for (auto& word : m_vocabulary) word = static_cast<std::uint32_t>(m_random.Next());
    for (auto& word : m_prologues) word = static_cast<std::uint32_t>(m_random.Next());
  }

  // Each entry is an odd address at least 0x400 past the base: with base 0x10000 a draw of 0 gives
  // 0x10401. The targets are drawn at random, not looked up from the functions that Code writes.
  void VectorTable(int entries) {
    for (int i = 0; i < entries; ++i)
      Put32(m_image, m_base + 0x400 + static_cast<std::uint32_t>(m_random.Below(0x8000)) * 4 + 1);
  }

  // Writes whole functions until at least `bytes` are added, so the section can run past the
  // requested size by part of its last function. Later sections start wherever that leaves the
  // image.
  void Code(std::size_t bytes) {
    const std::size_t end = m_image.size() + bytes;
    while (m_image.size() < end) Function();
  }

  // The first round writes the texts as they are; later rounds append the round's number. With 6
  // rounds, "RING" is followed in later rounds by "RING (1)" up to "RING (5)", near repeats rather
  // than exact ones.
  void Strings(const std::vector<std::string>& texts, int repeatWithVariants) {
    for (int round = 0; round < repeatWithVariants; ++round) {
      for (const auto& text : texts) {
        std::string s = text;
        if (round > 0) s += " (" + std::to_string(round) + ")";
        m_image.insert(m_image.end(), s.begin(), s.end());
        // The terminator comes before the padding, so a text whose length is a multiple of 4 still
        // ends in a zero. From an aligned start, "OK" takes 4F 4B 00 00.
        m_image.push_back(0);
        Align(m_image, 4, 0);
      }
    }
  }

  // One full period as signed 16-bit values. The mask keeps the two's complement form of negative
  // ones: with 512 entries, number 128 is 32767 and number 384 is -32767, stored as 0x8001.
  void SineTable(int entries) {
    for (int i = 0; i < entries; ++i)
      Put16(m_image,
            static_cast<std::uint32_t>(
                std::lround(32767.0 * std::sin(2 * std::numbers::pi * i / entries)) & 0xFFFF));
  }

  // Per-country line parameters: records of small values that differ in a few fields.
  void CountryTable(int countries) {
    // A record has 30 bytes: five 16-bit fields, a 32-bit one, 12 flag bytes and a 32-bit zero.
    // For c = 9 the fields are 9, 650, 350, 100, 60 and 0x2400, then two flags of 1 and ten of 0.
    for (int c = 0; c < countries; ++c) {
      Put16(m_image, static_cast<std::uint32_t>(c));
      Put16(m_image, 600 + 50 * (c % 4));      // impedance
      Put16(m_image, c % 3 == 0 ? 350 : 425);  // dial tone
      Put16(m_image, 100);                     // pulse make
      Put16(m_image, c % 2 == 0 ? 66 : 60);    // pulse ratio
      Put32(m_image, 0x0000'2000 + static_cast<std::uint32_t>(c % 5) * 0x100);
      for (int i = 0; i < 12; ++i) m_image.push_back(static_cast<std::uint8_t>(i < c % 7 ? 1 : 0));
      Put32(m_image, 0);
    }
  }

  // Modulation constants and a scrambler table: data without much repetition.
  void DenseTable(std::size_t bytes) {
    // Spends one draw per byte and keeps its low 8 bits, so the size given here also decides where
    // the generator stands for the next section.
    for (std::size_t i = 0; i < bytes; ++i)
      m_image.push_back(static_cast<std::uint8_t>(m_random.Next()));
  }

  void Fill(std::size_t bytes) { m_image.insert(m_image.end(), bytes, 0xFF); }

  // Makes the size exact in both directions. Fill has to come first because resize would grow the
  // image with zeros; after it, resize only has an effect on an image that is too long, whose tail
  // it cuts off.
  void PadTo(std::size_t size) {
    if (m_image.size() < size) Fill(size - m_image.size());
    m_image.resize(size);
  }

  // The reference is valid only while the builder lives. MainImage and BootImage return Bytes by
  // value, so they copy the image before their builder goes away.
  const Bytes& Image() const { return m_image; }
  std::size_t Size() const { return m_image.size(); }

 private:
  // The address of the next byte to be appended; it moves with every Put16 or Put32.
  std::uint32_t Address() const { return m_base + static_cast<std::uint32_t>(m_image.size()); }

  // Lays out one function as a prologue word, 6 to 45 body words, an epilogue word and then the
  // pool constants. The thresholds on `kind` share out the body: 58% vocabulary words, 12% calls,
  // 10% branches, 12% loads and 8% arithmetic.
  void Function() {
    const std::size_t start = m_image.size();
    Put32(m_image, m_prologues[m_random.Skewed(m_prologues.size())]);
    const int length = 6 + static_cast<int>(m_random.Below(40));
    std::vector<std::uint32_t> pool;
    for (int i = 0; i < length; ++i) {
      const std::uint32_t kind = m_random.Below(100);
      if (kind < 58) {
        // Common instruction words, some with a register or immediate field changed.
        std::uint32_t word = m_vocabulary[m_random.Skewed(m_vocabulary.size())];
        // About a quarter of the words get bits 12 to 15 changed. A draw of 0 leaves the word as
        // it was.
        if (m_random.Below(4) == 0) word ^= m_random.Below(16) << 12;
        Put32(m_image, word);
      } else if (kind < 70) {
        // A call: the offset depends on where caller and callee lie.
        const std::uint32_t target =
            m_base + m_random.Below(static_cast<std::uint32_t>(std::max<std::size_t>(start, 4096)));
        // The distance counts in words from 8 bytes past this instruction. Unsigned wraparound and
        // the mask make backward calls work: from 0x10010 to 0x10000 it is -24 bytes, or -6 words,
        // giving 0xEBFFFFFA. Address() is read before Put32 appends, so it is still this word's
        // own address.
        Put32(m_image, 0xEB000000U | (((target - Address() - 8) >> 2) & 0x00FFFFFFU));
      } else if (kind < 80) {
        // A short conditional branch within the function.
        Put32(m_image, 0x1A000000U | (m_random.Below(16) << 28) | m_random.Below(24));
      } else if (kind < 92) {
        // A load from the literal pool behind the function.
        pool.push_back(Constant());
        // The constant is pushed first, so the size already counts it: the first load carries 4,
        // the third 12. With at most 45 loads the value stays at or below 180 and does not reach
        // the register field at bit 12.
        Put32(m_image, 0xE59F0000U | (m_random.Below(8) << 12) | (pool.size() * 4));
      } else {
        // Arithmetic with a small immediate.
        Put32(m_image, 0xE2800000U | (m_random.Below(8) << 16) | (m_random.Below(8) << 12) |
                           m_random.Below(64));
      }
    }
    Put32(m_image, m_epilogues[m_random.Below(m_epilogues.size())]);
    // The constants follow in the order of their loads, which is the order they were pushed in.
    for (const std::uint32_t constant : pool) Put32(m_image, constant);
  }

  // Each constant repeats often or shares its upper bits with others of its kind: registers and
  // variables are multiples of 4 in small ranges.
  std::uint32_t Constant() {
    switch (m_random.Below(4)) {
      case 0:  // a peripheral register
        return 0x4000'0000U | (m_random.Below(16) << 12) | (m_random.Below(64) << 2);
      case 1:  // a variable in RAM
        return 0x2000'0000U | (m_random.Below(0x1000) << 2);
      case 2:  // a text or table in this image
        // Rounds the current address down to 4 KiB, 0x12345 to 0x12000, so loads that lie close
        // together get the same value.
        return Address() & ~0xFFFU;
      default:  // a small number
        return m_random.Below(256);
    }
  }

  Random m_random;
  std::uint32_t m_base;
  // All sections append here, and the size doubles as the current offset for Address(), Align and
  // PadTo.
  Bytes m_image;
  std::array<std::uint32_t, 160> m_vocabulary{};
  std::array<std::uint32_t, 6> m_prologues{};
  // Fixed rather than drawn, so both images share these words whatever their seeds.
  const std::array<std::uint32_t, 3> m_epilogues{0xE8BD8FF0U, 0xE12FFF1EU, 0xE8BD80F0U};
};

const std::vector<std::string> ModemTexts = {"OK",
                                             "CONNECT",
                                             "RING",
                                             "NO CARRIER",
                                             "ERROR",
                                             "NO DIALTONE",
                                             "BUSY",
                                             "NO ANSWER",
                                             "CONNECT 2400",
                                             "CONNECT 9600",
                                             "CONNECT 14400",
                                             "CONNECT 28800",
                                             "CONNECT 33600",
                                             "CONNECT 56000",
                                             "CARRIER 2400",
                                             "PROTOCOL: LAP-M",
                                             "COMPRESSION: V.42BIS",
                                             "Halvern Tarrow Strato 56K Voice",
                                             "STB-2.10",
                                             "STM-4.07",
                                             "Copyright Halvern Tarrow",
                                             "Profile 0",
                                             "Profile 1",
                                             "Stored Phone Numbers",
                                             "Country code",
                                             "Line current",
                                             "Blacklisted number",
                                             "Delayed number",
                                             "Caller ID",
                                             "DATE = ",
                                             "TIME = ",
                                             "NMBR = ",
                                             "NAME = ",
                                             "VCON",
                                             "FAX",
                                             "Voice mode",
                                             "Speaker volume",
                                             "Retrain",
                                             "Bad line quality"};

// Intel HEX: 32-byte data records, an extended linear address record wherever the upper 16
// address bits change, CR LF line ends and the end-of-file record.
std::string ToIntelHex(const Bytes& image, std::uint32_t base) {
  std::string text;
  const auto record = [&text](std::uint8_t type, std::uint16_t address, const std::uint8_t* data,
                              std::size_t count) {
    // Holds the colon, eight hex digits and the terminator, 10 characters in all.
    char head[16];
    std::snprintf(head, sizeof head, ":%02X%04X%02X", static_cast<unsigned>(count),
                  static_cast<unsigned>(address), static_cast<unsigned>(type));
    text += head;
    // The checksum covers the count, both address bytes, the type and the data, but not the colon.
    unsigned sum = static_cast<unsigned>(count) + (address >> 8) + (address & 0xFF) + type;
    for (std::size_t i = 0; i < count; ++i) {
      char byte[3];
      std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned>(data[i]));
      text += byte;
      sum += data[i];
    }
    char tail[5];
    // The two's complement of the sum, so that all bytes of a record add up to 0 modulo 256. For
    // the address record with value 0001 the sum is 2 + 4 + 1 = 7 and the checksum F9. The outer
    // mask turns 0x100 into 00 when the sum's low byte is 0.
    std::snprintf(tail, sizeof tail, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += tail;
  };
  // Readers assume upper bits of 0 until told otherwise, so an image that starts below 64 KiB
  // needs no address record at first.
  std::uint32_t upper = 0;
  // The upper bits are checked only at the start of a record, so `base` must be a multiple of 32;
  // otherwise a record could run across a 64 KiB boundary.
  for (std::size_t at = 0; at < image.size(); at += RecordBytes) {
    const std::uint32_t address = base + static_cast<std::uint32_t>(at);
    if ((address >> 16) != upper) {
      upper = address >> 16;
      const std::uint8_t value[2] = {static_cast<std::uint8_t>(upper >> 8),
                                     static_cast<std::uint8_t>(upper)};
      record(0x04, 0, value, 2);
    }
    // The last record may be short: the main image of 215800 bytes ends with one of 24.
    const std::size_t count = std::min<std::size_t>(RecordBytes, image.size() - at);
    record(0x00, static_cast<std::uint16_t>(address), image.data() + at, count);
  }
  record(0x01, 0, nullptr, 0);
  return text;
}

// The base must equal the one main passes to ToIntelHex, because calls and constants are computed
// from it. The sections have to stay below the final size, or PadTo would cut into the last code.
Bytes MainImage() {
  FirmwareBuilder b(0x5354'4D34'3037ULL, 0x0001'0000);
  b.VectorTable(64);
  b.Code(96 * 1024);
  b.Fill(1536);
  b.Strings(ModemTexts, 6);
  b.SineTable(512);
  b.CountryTable(50);
  b.Fill(2048);
  b.Code(56 * 1024);
  b.DenseTable(18 * 1024);
  b.Code(20 * 1024);
  b.PadTo(215'800);
  return b.Image();
}

Bytes BootImage() {
  FirmwareBuilder b(0x5354'4232'3130ULL, 0x0000'0000);
  b.VectorTable(32);
  b.Code(16 * 1024);
  b.Strings({"Boot loader", "Prog HEX", "Starting", "Corrupt", "No RX data timeout",
             "Checksum error", "Programming", "Erasing", "Verify error"},
            2);
  b.DenseTable(1024);
  b.Code(4 * 1024);
  // 24576 bytes from address 0 stay below 64 KiB, so this image's HEX text has no address record.
  b.PadTo(24'576);
  return b.Image();
}

// A two-tone warning: four alternating beeps with short fades, then silence.
Bytes WarningSound() {
  constexpr std::size_t HeaderBytes = 44;
  const std::size_t samples = SoundBytes - HeaderBytes;
  Bytes wav;
  // Copies exactly four characters, which is why "fmt " needs its trailing space.
  const auto text = [&wav](const char* s) { wav.insert(wav.end(), s, s + 4); };
  text("RIFF");
  // The RIFF size leaves out the tag and the size field itself, 8 bytes.
  Put32(wav, static_cast<std::uint32_t>(SoundBytes - 8));
  text("WAVE");
  text("fmt ");
  Put32(wav, 16);
  Put16(wav, 1);  // PCM
  Put16(wav, 1);  // mono
  Put32(wav, SampleRate);
  // Equal to the sample rate only because a sample is one byte on one channel; another format must
  // change this and the block align too.
  Put32(wav, SampleRate);  // bytes per second
  Put16(wav, 1);           // block align
  Put16(wav, 8);           // bits per sample
  text("data");
  Put32(wav, static_cast<std::uint32_t>(samples));
  // Integer division gives 2750 samples of beep, 687 of gap and 55 of fade, so a slot is 3437
  // samples long. Eight slots take 27496 of the 27914 samples, and the remaining 418 are silent.
  const std::size_t beep = SampleRate / 4;
  const std::size_t gap = SampleRate / 16;
  const std::size_t fade = SampleRate / 200;
  for (std::size_t i = 0; i < samples; ++i) {
    const std::size_t slot = i / (beep + gap);
    const std::size_t within = i % (beep + gap);
    double value = 0;
    if (slot < 8 && within < beep) {
      const double frequency = slot % 2 == 0 ? 1100.0 : 733.0;
      // Rises from 0 over the first 55 samples and falls over the last 55, so a beep starts and
      // stops without a click; at sample 11 it is 0.2. The casts keep the divisions from
      // truncating to 0.
      const double envelope = std::min({1.0, double(within) / fade, double(beep - within) / fade});
      value = 0.8 * envelope * std::sin(2 * std::numbers::pi * frequency * i / SampleRate);
    }
    // 8-bit WAV samples are unsigned with silence at 128. The factor 0.8 keeps the tone between 26
    // and 230.
    wav.push_back(static_cast<std::uint8_t>(std::lround(128 + 127 * value)));
  }
  return wav;
}

bool Write(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the stream, so the test below also sees errors that appear only then. A failed
  // open shows there too, since the stream stays failed.
  out.close();
  if (!out) std::cerr << "htdemopayload: cannot write " << path << '\n';
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: htdemopayload OUTPUT-DIRECTORY\n"
                 "writes STM0407.HEX, STB0210.HEX and WARNING.WAV\n";
    return 2;
  }
  const std::string dir = argv[1];
  const std::string main = ToIntelHex(MainImage(), 0x0001'0000);
  const std::string boot = ToIntelHex(BootImage(), 0x0000'0000);
  const Bytes sound = WarningSound();
  // Everything is built in memory before the first write. The chain stops at the first file that
  // fails, and files written before it stay.
  const bool ok = Write(dir + "/STM0407.HEX", main.data(), main.size()) &&
                  Write(dir + "/STB0210.HEX", boot.data(), boot.size()) &&
                  Write(dir + "/WARNING.WAV", sound.data(), sound.size());
  return ok ? 0 : 1;
}
