// Regenerates the checked-in descriptor files of every model: NAME.bin (raw)
// and NAME.lsusb.txt (lsusb -v form). The tests check the files still match.
#include <cstdio>
#include <fstream>

#include "tvq7hw/models.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 1;
  }
  const std::string folder = argv[1];
  for (const auto *list : {&tvq7hw::BuiltInModels(), &tvq7hw::FixtureModels()}) {
    for (const tvq7hw::DeviceModel &m : *list) {
      const tvq7hw::Bytes raw = m.descriptors.RawBytes();
      std::ofstream(folder + "/" + m.name + ".bin", std::ios::binary)
          .write(reinterpret_cast<const char *>(raw.data()), std::streamsize(raw.size()));
      std::ofstream(folder + "/" + m.name + ".lsusb.txt") << tvq7hw::FormatLsusbText(m.descriptors);
    }
  }
  return 0;
}
