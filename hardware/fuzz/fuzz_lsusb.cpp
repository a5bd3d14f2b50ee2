// libFuzzer target: arbitrary text through the `lsusb -v` import. Whatever it
// accepts must be a descriptor set the raw loader accepts too, and must read
// back to the same bytes from the text the formatter writes for it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string_view>

#include "tvq7hw/descriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  tvq7hw::LoadResult r = tvq7hw::ParseLsusbText(text);
  if (!r.ok) {
    if (r.error.message.empty()) abort();  // a refusal always says why
    return 0;
  }
  const tvq7hw::Bytes raw = r.descriptors.RawBytes();
  if (!tvq7hw::ParseRawDescriptors(raw.data(), raw.size()).ok) abort();
  tvq7hw::LoadResult back = tvq7hw::ParseLsusbText(tvq7hw::FormatLsusbText(r.descriptors));
  if (!back.ok || back.descriptors.RawBytes() != raw) {
    fprintf(stderr, "formatted text reads back %s\n", back.ok ? "different bytes" : back.error.ToString().c_str());
    abort();
  }
  return 0;
}
