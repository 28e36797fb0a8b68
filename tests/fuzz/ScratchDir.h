/*
 * Gives the fuzz targets real files to work on: a TScratchDir owns one uniquely named folder,
 * File() only builds a path inside it, and WriteBytes, ReadBytes and ModificationTime work on such
 * paths. A failed setup, write or stat aborts the run, while ReadBytes returns an empty vector for
 * a file it cannot open.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

// A private folder for the targets that go through files, in memory where the machine offers
// it; removed with everything in it when the run ends.
class TScratchDir {
 public:
  TScratchDir() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path base =
        ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path(error);
    // mkdtemp overwrites the six X in place, so it needs this writable string, which then holds
    // the folder's name.
    std::string pattern = (base / "htfuzz.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    m_path = pattern;
  }
  ~TScratchDir() {
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
  }
  // A copy's destructor would delete the folder while the other object still uses it.
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;

  std::string File(const char* name) const { return (m_path / name).string(); }

 private:
  std::filesystem::path m_path;
};

inline void WriteBytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) std::abort();
}

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline struct timespec ModificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) std::abort();
  return st.st_mtim;
}
