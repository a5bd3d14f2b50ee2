// Runs a libFuzzer target's inputs without libFuzzer: each file named on the
// command line, then `--random N` inputs drawn from a fixed seed. The default
// and sanitizer builds run the channel's hostile-user target this way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// What the target keeps between inputs goes.
extern "C" void FuzzTargetShutdown();

int main(int argc, char **argv) {
  unsigned long random = 0, seed = 1;
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--random") && i + 1 < argc) {
      random = std::strtoul(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
      seed = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::ifstream in(argv[i], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 1;
      }
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(data.data(), data.size());
      ++files;
    }
  }
  std::mt19937 rng{uint32_t(seed)};
  for (unsigned long n = 0; n < random; ++n) {
    std::vector<uint8_t> data(1 + rng() % 600);
    for (uint8_t &b : data) b = uint8_t(rng());
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  FuzzTargetShutdown();
  std::printf("%d files and %lu random inputs passed\n", files, random);
  return 0;
}
