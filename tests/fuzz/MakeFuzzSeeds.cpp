// make_fuzz_seeds <folder>: writes each fuzzer's seed inputs to <folder>/<fuzzer>/seed-<n>.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/fuzz/FuzzSeeds.h"

int main(int argc, char** argv) {
  // Takes exactly one argument, the output folder; any other count prints the usage and exits with
  // 2, a code kept apart from the 1 of a failed write.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds <folder>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  for (const auto& [fuzzer, seeds] : mindloom::testing::fuzzSeeds()) {
    std::filesystem::create_directories(root / fuzzer);
    for (std::size_t n = 0; n < seeds.size(); ++n) {
      // Binary mode keeps NUL and CR bytes unchanged. An existing seed-<n> is truncated and
      // rewritten.
      std::ofstream file(root / fuzzer / ("seed-" + std::to_string(n)), std::ios::binary);
      file.write(seeds[n].data(), static_cast<std::streamsize>(seeds[n].size()));
      if (!file) {
        std::fprintf(stderr, "make_fuzz_seeds: cannot write into %s\n", root.c_str());
        return 1;
      }
    }
  }
  return 0;
}
