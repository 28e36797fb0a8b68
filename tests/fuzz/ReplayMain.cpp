// Runs a fuzz target's input function over files, so that the seed corpus and every finding
// stay covered by the normal test suite. Without arguments it replays the target's own
// corpus and regression folders; arguments name files or folders to replay instead.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzCheck.h"

namespace fs = std::filesystem;

namespace {

void Collect(const fs::path& root, std::vector<fs::path>& files) {
  std::error_code error;
  if (fs::is_regular_file(root, error)) {
    files.push_back(root);
    return;
  }
  if (!fs::is_directory(root, error)) return;
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
      files.push_back(entry.path());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) roots.emplace_back(argv[i]);
  if (roots.empty()) roots = {HT_FUZZ_CORPUS, HT_FUZZ_REGRESSIONS};

  std::vector<fs::path> files;
  for (const auto& root : roots) Collect(root, files);
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    std::fprintf(stderr, "replay %s (%zu bytes)\n", file.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::fprintf(stderr, "replayed %zu inputs\n", files.size());
  return 0;
}
